// Change hashes: the MD5 of a value's compact JSON form, which the control
// service reproduces to learn whether the stored policy or the agent
// information changed.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "sinkkit/json_writer.h"

namespace strova::sinkkit {

// The 32 lower-case hexadecimal digits of the MD5 of `data`; empty only when
// the crypto library cannot compute MD5 at all.
std::string Md5Hex(std::string_view data);

namespace detail {
Result<std::string> CheckedMd5Hex(std::string_view data);
}

// The change hash of *v: nullptr hashes the text null; otherwise the value is
// written by `void WriteJson(sinkkit::JsonWriter&, const T&)`, found by
// argument-dependent lookup (declare it in T's namespace), and its JSON is
// hashed.
template <class T>
Result<std::string> ComputeHash(const T* v) {
  if (v == nullptr) return detail::CheckedMd5Hex("null");
  JsonWriter w;
  WriteJson(w, *v);
  return detail::CheckedMd5Hex(w.str());
}

}  // namespace strova::sinkkit
