#include "agent/restore/indexed_handle.h"

namespace strova::helpers {

Error IndexedHandle::OpenHandle(int64_t index, const Opener& opener) {
  if (syn_ == index) return {};
  // A failed close of a descriptor only read or already written through
  // changes nothing for the next file.
  Close();
  syn_ = index;
  auto [fd, err] = opener();
  if (err) return err;
  handle_ = std::move(fd);
  return {};
}

}  // namespace strova::helpers
