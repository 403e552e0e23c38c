/*
 * Builds errors as immutable shared nodes: each constructor makes a fresh node, so its address is
 * its identity. Wrap and WrapText link a new node to the cause's node, so Is, CodeOf and
 * SysErrnoOf can walk the chain from the outermost node inward.
 */
#include "core/error.h"

#include <cstring>

namespace strova {

struct Error::Node {
  std::string text;
  std::shared_ptr<const Node> cause;
  std::optional<int> code;
  std::optional<int> sys_errno;
};

namespace {
// Gives Text() something to return by reference for the empty error.
const std::string kEmpty;
}

Error Error::New(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  return Error(std::move(n));
}

Error Error::WithCode(int code, std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->code = code;
  return Error(std::move(n));
}

Error Error::FromErrno(int err, std::string_view prefix) {
  auto n = std::make_shared<Node>();
  char buf[256];
  // GNU strerror_r returns the message pointer (possibly not buf).
  const char* msg = strerror_r(err, buf, sizeof buf);
  n->text = std::string(prefix) + msg;
  n->sys_errno = err;
  return Error(std::move(n));
}

const std::string& Error::Text() const { return node_ ? node_->text : kEmpty; }

Error Wrap(const Error& cause, std::string_view prefix) {
  if (!cause) return Error();
  auto n = std::make_shared<Error::Node>();
  // Reserves once for prefix plus cause text, e.g. 6 + 16 bytes for "open: " before "context
  // canceled".
  n->text.reserve(prefix.size() + cause.Text().size());
  n->text.append(prefix);
  n->text.append(cause.Text());
  n->cause = cause.node_;
  return Error(std::move(n));
}

Error WrapText(const Error& cause, std::string text) {
  if (!cause) return Error();
  auto n = std::make_shared<Error::Node>();
  n->text = std::move(text);
  n->cause = cause.node_;
  return Error(std::move(n));
}

Error Flatten(const Error& cause, std::string_view prefix) {
  if (!cause) return Error();
  return Error::New(std::string(prefix) + cause.Text());
}

bool Is(const Error& err, const Error& target) {
  // An empty target matches only an empty err; otherwise nodes are compared by address, never by
  // text.
  if (!target.node_) return !err.node_;
  for (const Error::Node* n = err.node_.get(); n; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

std::optional<int> CodeOf(const Error& err) {
  for (const Error::Node* n = err.node_.get(); n; n = n->cause.get()) {
    // Returns the outermost code, so a code set on a wrapper hides one deeper in the chain.
    if (n->code) return n->code;
  }
  return std::nullopt;
}

std::optional<int> SysErrnoOf(const Error& err) {
  for (const Error::Node* n = err.node_.get(); n; n = n->cause.get()) {
    if (n->sys_errno) return n->sys_errno;
  }
  return std::nullopt;
}

}  // namespace strova
