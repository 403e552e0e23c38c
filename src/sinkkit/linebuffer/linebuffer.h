// A bounded, locked list of text lines: the log hook appends from any
// thread, the log forwarder copies and later cuts what it has sent.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace strova::linebuffer {

class LineBuffer {
 public:
  // Room for maxLines lines is reserved at once; the storage never grows.
  explicit LineBuffer(int64_t maxLines);

  // Appends line when fewer than maxLines are held; otherwise drops it.
  void AddLine(std::string line);
  // A copy of the oldest min(n, held) lines, oldest first.
  std::vector<std::string> CopyLines(int64_t n) const;
  // Removes the oldest min(n, held) lines; the others keep their order.
  void CutLines(int64_t n);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  size_t maxLines_;
};

std::unique_ptr<LineBuffer> NewLineBuffer(int64_t maxLines);

}  // namespace strova::linebuffer
