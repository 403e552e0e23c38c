// Error values.
//
// Errors are values, returned to the caller; exceptions never cross a module
// boundary. An Error is either empty (success) or one immutable node holding:
//   - its full message text,
//   - optionally the error it wraps (its cause), so callers can look through
//     any depth of wrapping with Is(), CodeOf() and SysErrnoOf(),
//   - optionally an integer status code (a gRPC status code, or the service's
//     application code 1001),
//   - optionally the system errno that produced it.
//
// Identity: every Error::New() creates a new identity. A sentinel is simply an
// Error created once and kept (for example `const Error ErrWantExit =
// Error::New("function wants to exit")`); Is(err, sentinel) is true when err is
// that very value or wraps it at any depth. Two errors with equal texts but
// different origins are never Is() of each other.
//
// Wrapping: Wrap(cause, "failed to open file - ") is Go's
// fmt.Errorf("failed to open file - %w", cause): the text is the prefix
// followed by the cause's text and the cause stays reachable. Flatten(cause,
// prefix) is the "%v" form: same text, the chain is cut.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace strova {

class [[nodiscard]] Error {
 public:
  // The empty error: success.
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string text);
  // A new error that carries a status code (gRPC code, 1001, 1168, ...).
  static Error WithCode(int code, std::string text);
  // A new error from a system errno; the text is `prefix + strerror(err)`.
  static Error FromErrno(int err, std::string_view prefix = {});

  bool Ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  // The whole message text; empty for success.
  const std::string& Text() const;

  // Identity comparison of two error values (not of their chains).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  friend Error Wrap(const Error& cause, std::string_view prefix);
  friend Error WrapText(const Error& cause, std::string text);
  friend bool Is(const Error& err, const Error& target);
  friend std::optional<int> CodeOf(const Error& err);
  friend std::optional<int> SysErrnoOf(const Error& err);

  std::shared_ptr<const Node> node_;
};

// "%w": text = prefix + cause.Text(); cause kept. A wrap of success is success.
Error Wrap(const Error& cause, std::string_view prefix);
// Like Wrap but with a caller-built full text (for texts where the cause's
// text is not at the end, such as the schedule's "<cause>\n<context>").
Error WrapText(const Error& cause, std::string text);
// "%v": text = prefix + cause.Text(); the chain is cut (a fresh identity).
Error Flatten(const Error& cause, std::string_view prefix);

// True when err is target or wraps it at any depth.
bool Is(const Error& err, const Error& target);
// The first status code found walking from err through its causes.
std::optional<int> CodeOf(const Error& err);
// The first errno found walking from err through its causes.
std::optional<int> SysErrnoOf(const Error& err);

}  // namespace strova
