#include "base/error.h"

#include <vector>

namespace streamhop::base {

Error::Error(std::string message) : node_(std::make_shared<Node>()) { node_->message = std::move(message); }

std::optional<Error> Error::Cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(std::const_pointer_cast<Node>(node_->cause));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string msg(prefix);
  msg += ": ";
  msg += cause.Message();
  return WrapWithMessage(std::move(msg), cause);
}

Error Error::WrapWithMessage(std::string message, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->cause = cause.node_;
  return Error(std::move(n));
}

bool Is(const Error& err, const Error& target) {
  std::optional<Error> cur = err;
  while (cur) {
    if (cur->SameAs(target)) return true;
    cur = cur->Cause();
  }
  return false;
}

std::optional<Error> Join(const std::vector<Error>& errs) {
  if (errs.empty()) return std::nullopt;
  if (errs.size() == 1) return errs[0];
  std::string msg;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) msg += "\n";
    msg += errs[i].Message();
  }
  return Error::WrapWithMessage(std::move(msg), errs[0]);
}

const Error& Canceled() {
  // Never destroyed: detached tasks may still use it while the process exits.
  static const Error* e = new Error("context canceled");
  return *e;
}
const Error& DeadlineExceeded() {
  // Never destroyed: detached tasks may still use it while the process exits.
  static const Error* e = new Error("context deadline exceeded");
  return *e;
}
const Error& EndOfStream() {
  // Never destroyed: detached tasks may still use it while the process exits.
  static const Error* e = new Error("EOF");
  return *e;
}
const Error& Closed() {
  // Never destroyed: detached tasks may still use it while the process exits.
  static const Error* e = new Error("closed");
  return *e;
}

}  // namespace streamhop::base
