// Byte sinks and sources. The logger writes each line with one Write call.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "core/result.h"

namespace strova {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of p or fails; returns the count written.
  virtual Result<size_t> Write(std::string_view p) = 0;
};

// Writes all of p to fd, retrying short writes and EINTR; returns the count
// written before any failure.
Result<size_t> WriteAll(int fd, std::string_view p);

// A writer over a file descriptor it does not own (standard output).
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<size_t> Write(std::string_view p) override;

 private:
  int fd_;
};

// Reported by a Reader at the end of its input ("EOF").
extern const Error kErrEof;

// A byte source (Go's io.Reader): Read fills up to p.size() bytes and returns
// how many it filled. At the end of the input it returns kErrEof, possibly
// together with the last bytes; any other error ends the input too.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<char> p) = 0;
};

// A Reader over a resource that its owner releases with Close.
class ReadCloser : public Reader {
 public:
  virtual Error Close() = 0;
};

}  // namespace strova
