// Structured logging: a message, a level and key/value attributes, handed to sinks.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/lock.h"
#include "base/time.h"

namespace streamhop::base::log {

enum Level : int { kTrace = -5, kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR"; levels between take their band's name and the signed
// difference ("DEBUG-1" for the trace level).
std::string LevelName(int level);

struct Attr;
using Group = std::vector<Attr>;

// An attribute value keeps its kind so that each sink can render it its own way.
struct Value {
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, std::chrono::nanoseconds, Time, Error,
               std::shared_ptr<Group>, json::Json>
      v;
  Value() = default;
  Value(bool b) : v(b) {}
  Value(int i) : v(static_cast<int64_t>(i)) {}
  Value(long i) : v(static_cast<int64_t>(i)) {}
  Value(long long i) : v(static_cast<int64_t>(i)) {}
  Value(unsigned i) : v(static_cast<uint64_t>(i)) {}
  Value(unsigned long i) : v(static_cast<uint64_t>(i)) {}
  Value(unsigned long long i) : v(static_cast<uint64_t>(i)) {}
  Value(double d) : v(d) {}
  Value(float d) : v(static_cast<double>(d)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  template <class R, class P>
  Value(std::chrono::duration<R, P> d) : v(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Value(Time t) : v(t) {}
  Value(Error e) : v(std::move(e)) {}
  Value(Group g) : v(std::make_shared<Group>(std::move(g))) {}
  Value(json::Json j) : v(std::move(j)) {}

  // Plain text form (text sink values, upload "any other value").
  std::string Text() const;
};

struct Attr {
  std::string key;
  Value value;
  Attr(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
};

struct Record {
  Time time;
  int level = kInfo;
  std::string message;
  std::vector<Attr> attrs;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(int level) const = 0;
  virtual Status Handle(const Record& r) = 0;
  virtual std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>& attrs) const = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

// The lock every writer of standard output takes, shared with the port announcement.
PlainMutex& StdoutMutex();

// key=value text lines: time=… level=INFO msg="…" key=value …
class TextHandler : public Handler {
 public:
  // out is not owned; writes are serialised through mu (StdoutMutex() for stdout).
  TextHandler(std::FILE* out, int min_level, PlainMutex* mu = &StdoutMutex());
  bool Enabled(int level) const override { return level >= min_level_; }
  Status Handle(const Record& r) override;
  HandlerPtr WithAttrs(const std::vector<Attr>& attrs) const override;

 private:
  std::FILE* out_;
  int min_level_;
  PlainMutex* mu_;
  std::string prefix_;  // pre-rendered attributes
};

// One JSON object per line: "time", "level", "msg", then the attributes.
class JSONHandler : public Handler {
 public:
  // Writes to the file descriptor fd (not owned) with one write per record.
  JSONHandler(int fd, int min_level);
  bool Enabled(int level) const override { return level >= min_level_; }
  Status Handle(const Record& r) override;
  HandlerPtr WithAttrs(const std::vector<Attr>& attrs) const override;

  // Renders a value as the JSON sink writes it (durations as nanoseconds).
  static json::Json ToJsonValue(const Value& v);

 private:
  int fd_;
  int min_level_;
  std::shared_ptr<PlainMutex> mu_ = std::make_shared<PlainMutex>();
  std::vector<Attr> attrs_;
};

// Discards everything.
class DiscardHandler : public Handler {
 public:
  bool Enabled(int) const override { return false; }
  Status Handle(const Record&) override { return {}; }
  HandlerPtr WithAttrs(const std::vector<Attr>&) const override { return std::make_shared<DiscardHandler>(); }
};

class Logger {
 public:
  Logger();  // discards
  explicit Logger(HandlerPtr h) : h_(std::move(h)) {}

  Logger With(std::initializer_list<Attr> attrs) const { return With(std::vector<Attr>(attrs)); }
  Logger With(const std::vector<Attr>& attrs) const;

  bool Enabled(int level) const { return h_ && h_->Enabled(level); }
  // Handler failures are discarded: logging never fails the caller.
  void Log(int level, std::string_view msg, std::vector<Attr> attrs = {}) const;
  void Trace(std::string_view msg, std::initializer_list<Attr> a = {}) const { Log(kTrace, msg, a); }
  void Debug(std::string_view msg, std::initializer_list<Attr> a = {}) const { Log(kDebug, msg, a); }
  void Info(std::string_view msg, std::initializer_list<Attr> a = {}) const { Log(kInfo, msg, a); }
  void Warn(std::string_view msg, std::initializer_list<Attr> a = {}) const { Log(kWarn, msg, a); }
  void Error(std::string_view msg, std::initializer_list<Attr> a = {}) const { Log(kError, msg, a); }

  const HandlerPtr& handler() const { return h_; }

 private:
  HandlerPtr h_;
};

// The process-wide default logger (text to standard error at Info until replaced).
Logger Default();
void SetDefault(Logger l);

// Redaction for secrets that would otherwise reach a log: keeps the first characters only.
std::string Redact(std::string_view secret);
// SDP text with ice-pwd values replaced, for logging.
std::string RedactSDP(std::string_view sdp);

}  // namespace streamhop::base::log
