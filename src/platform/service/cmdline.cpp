#include "platform/service/cmdline.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace strova::platform::service {

void SetShownCommandLine(int argc, char** argv, std::string_view text) noexcept {
  if (argc <= 0 || argv == nullptr) return;
  char* const begin = argv[0];
  char* end = begin;  // one past the last argument's NUL
  bool contiguous = begin != nullptr;
  for (int i = 0; i < argc && contiguous; ++i) {
    if (argv[i] != end && i > 0) contiguous = false;
    if (argv[i] != nullptr && contiguous) end = argv[i] + std::strlen(argv[i]) + 1;
  }
  const size_t space = static_cast<size_t>(end - begin);
  if (!contiguous || space < 2) {
    for (int i = 0; i < argc; ++i) {
      if (argv[i] != nullptr) std::memset(argv[i], 0, std::strlen(argv[i]));
    }
    return;
  }
  // A text as long as the arguments were fills their space with its NUL as
  // the last byte, as an unchanged command line does: there is no old
  // length left to hide, and no room for both a NUL and the marker byte
  // without losing the text's last character.
  if (text.size() + 1 == space) {
    std::memcpy(begin, text.data(), text.size());
    end[-1] = '\0';
    return;
  }
  const size_t n = std::min(text.size(), space - 2);
  std::memcpy(begin, text.data(), n);
  std::memset(begin + n, 0, space - n);
  end[-1] = ' ';
}

}  // namespace strova::platform::service
