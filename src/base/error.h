// Errors as values: a message, an optional wrapped cause and an optional typed payload.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace streamhop::base {

class Error {
 public:
  // A new error with the given full message.
  explicit Error(std::string message);
  // A new error carrying a typed payload that As<P> finds through any wrapping.
  template <class P>
  static Error WithPayload(std::string message, P payload) {
    Error e(std::move(message));
    e.node_->payload = std::move(payload);
    return e;
  }

  // The full message, causes included ("failed to X: cause").
  const std::string& Message() const { return node_->message; }
  const char* what() const { return node_->message.c_str(); }
  // The wrapped cause, if any.
  std::optional<Error> Cause() const;

  // Identity comparison: sentinels (Canceled(), DeadlineExceeded(), EOF()) are found by Is.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  template <class P>
  const P* Payload() const {
    return std::any_cast<P>(&node_->payload);
  }

  // "prefix: cause" wrapping cause.
  static Error Wrap(std::string_view prefix, const Error& cause);
  // A new message of its own that still wraps cause (for Is/As), like fmt "%w" elsewhere.
  static Error WrapWithMessage(std::string message, const Error& cause);

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::any payload;
  };
  explicit Error(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }
inline Status Ok() { return {}; }

inline Error Wrap(std::string_view prefix, const Error& cause) { return Error::Wrap(prefix, cause); }
inline std::unexpected<Error> FailWrap(std::string_view prefix, const Error& cause) {
  return std::unexpected(Error::Wrap(prefix, cause));
}

// True when err or any error it wraps is target (by identity) .
bool Is(const Error& err, const Error& target);

// The first payload of type P found along the chain, or nullptr.
template <class P>
const P* As(const Error& err) {
  std::optional<Error> cur = err;
  while (cur) {
    if (const P* p = cur->Payload<P>()) return p;
    cur = cur->Cause();
  }
  return nullptr;
}

// Joins several errors into one, messages separated by newlines; nullopt when none.
std::optional<Error> Join(const std::vector<Error>& errs);

// Well-known sentinels.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"
const Error& EndOfStream();       // "EOF"
const Error& Closed();            // "closed"

// True for either context error.
inline bool IsContextError(const Error& e) { return Is(e, Canceled()) || Is(e, DeadlineExceeded()); }

}  // namespace streamhop::base
