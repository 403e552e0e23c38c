/*
 * Reads a Reader to its end in fixed-size chunks, or a whole file in one stream copy, for tests.
 */
#include "testsupport/read_all.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace strova::testsupport {

std::string ReadAll(Reader& r, size_t chunk) {
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    auto [n, err] = r.Read(buf);
    // Bytes are appended before the error check, so data that arrives together with kErrEof or a
    // failure is kept.
    out.append(buf.data(), n);
    if (Is(err, kErrEof)) return out;
    if (err) {
      ADD_FAILURE() << "read: " << err.Text();
      return out;
    }
  }
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace strova::testsupport
