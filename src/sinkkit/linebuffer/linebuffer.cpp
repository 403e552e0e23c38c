/*
 * Implements LineBuffer: a mutex-guarded vector that keeps the oldest lines, up to a fixed cap.
 */
#include "sinkkit/linebuffer/linebuffer.h"

#include <algorithm>

namespace strova::linebuffer {

// A zero or negative maxLines leaves a cap of 0, so every AddLine drops its line.
LineBuffer::LineBuffer(int64_t maxLines) : maxLines_(maxLines > 0 ? static_cast<size_t>(maxLines) : 0) {
  lines_.reserve(maxLines_);
}

void LineBuffer::AddLine(std::string line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lines_.size() < maxLines_) lines_.push_back(std::move(line));
}

std::vector<std::string> LineBuffer::CopyLines(int64_t n) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // An n of zero or less copies nothing; an n past the held count copies all lines.
  size_t count = std::min(n > 0 ? static_cast<size_t>(n) : 0, lines_.size());
  return std::vector<std::string>(lines_.begin(), lines_.begin() + static_cast<ptrdiff_t>(count));
}

void LineBuffer::CutLines(int64_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t count = std::min(n > 0 ? static_cast<size_t>(n) : 0, lines_.size());
  // Moves the rest to the front of the same storage.
  lines_.erase(lines_.begin(), lines_.begin() + static_cast<ptrdiff_t>(count));
}

std::unique_ptr<LineBuffer> NewLineBuffer(int64_t maxLines) {
  return std::make_unique<LineBuffer>(maxLines);
}

}  // namespace strova::linebuffer
