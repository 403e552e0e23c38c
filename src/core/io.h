// Byte sinks. The logger writes each line with one Write call.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "core/result.h"

namespace strova {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of p or fails; returns the count written.
  virtual Result<size_t> Write(std::string_view p) = 0;
};

// A writer over a file descriptor it does not own (standard output).
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<size_t> Write(std::string_view p) override;

 private:
  int fd_;
};

}  // namespace strova
