// One open file bound to one file index: reopened only when the index
// changes, so consecutive blocks of one file share one descriptor. A failed
// opening is remembered for its index too: later blocks of that file find no
// file and are not tried again.
#pragma once

#include <cstdint>
#include <functional>

#include "core/result.h"
#include "platform/fs/find_data.h"

namespace strova::helpers {

class IndexedHandle {
 public:
  using Opener = std::function<Result<platform::fs::UniqueFd>()>;

  // Nothing when `index` is the current one (also after a failed opening);
  // otherwise closes the current file, takes the index and opens through
  // `opener`, whose failure leaves no file and is returned.
  Error OpenHandle(int64_t index, const Opener& opener);
  // The open file's descriptor, or -1 when there is none.
  int GetHandle() const { return handle_.Get(); }
  bool HasHandle() const { return handle_.Valid(); }
  // Closes the file if one is open; the index stays.
  void Close() { handle_ = platform::fs::UniqueFd(); }

  int64_t syn() const { return syn_; }

 private:
  platform::fs::UniqueFd handle_;
  int64_t syn_ = -1;
};

}  // namespace strova::helpers
