// Result<T>: a value or an error, the (value, error) pair of the codebase.
//
//   Result<int> Parse(std::string_view s);
//   auto [n, err] = Parse("12");
//   if (err) return Wrap(err, "failed to parse - ");
//
// A Result built from an error holds a default-constructed value.
#pragma once

#include <utility>

#include "core/error.h"

namespace strova {

template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}                  // NOLINT: implicit by design
  Result(Error e) : err(std::move(e)) {}                // NOLINT: implicit by design
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}

  bool Ok() const { return err.Ok(); }
};

}  // namespace strova
