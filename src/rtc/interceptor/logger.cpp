/*
 * Holds the process-wide default logger factory and the stock logger that writes to standard
 * error. The default slot sits behind a mutex and starts as a stderr factory at warning level.
 * Each logger is made from whatever factory is current at the time, and a stderr logger copies its
 * factory's threshold when it is made.
 */
#include "rtc/interceptor/logger.h"

#include <cstdio>

#include "base/lock.h"

namespace streamhop::rtc::interceptor {

namespace {

class StderrLogger : public LeveledLogger {
 public:
  StderrLogger(std::string scope, LogLevel level) : scope_(std::move(scope)), level_(level) {}
  // A message passes when its level is at or above the threshold; kDisabled is never printed, so a
  // logger whose threshold is kDisabled prints nothing.
  bool Enabled(LogLevel level) const override { return level >= level_ && level != LogLevel::kDisabled; }
  void Log(LogLevel level, std::string_view msg) override {
    if (!Enabled(level)) return;
    // The whole line is built first and written with one fwrite call. Example: scope
    // "red_encoder", kWarn and message "x" give "red_encoder WARNING: x".
    std::string line = scope_ + " " + std::string(LogLevelName(level)) + ": " + std::string(msg) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

 private:
  std::string scope_;
  LogLevel level_;
};

base::PlainMutex& FactoryMu() {
  static base::PlainMutex mu;
  return mu;
}
LoggerFactoryPtr& FactorySlot() REQUIRES(FactoryMu()) {
  // Created on first use, under FactoryMu, as a stderr factory at its default kWarn level.
  static LoggerFactoryPtr f = std::make_shared<StderrLoggerFactory>();
  return f;
}

}  // namespace

LeveledLoggerPtr StderrLoggerFactory::NewLogger(std::string_view scope) {
  return std::make_shared<StderrLogger>(std::string(scope), level_);
}

LoggerFactoryPtr DefaultLoggerFactory() {
  base::LockGuard g(FactoryMu());
  // Returns a copy of the pointer, so a later SetDefaultLoggerFactory does not affect the returned
  // factory or the loggers made from it.
  return FactorySlot();
}

void SetDefaultLoggerFactory(LoggerFactoryPtr f) {
  base::LockGuard g(FactoryMu());
  // A null factory restores a fresh stderr default instead of leaving the slot empty.
  FactorySlot() = f ? std::move(f) : std::make_shared<StderrLoggerFactory>();
}

std::string_view LogLevelName(LogLevel l) {
  switch (l) {
    case LogLevel::kTrace:
      return "TRACE";
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARNING";
    case LogLevel::kError:
      return "ERROR";
    default:
      // kDisabled and any other value give an empty name.
      return "";
  }
}

}  // namespace streamhop::rtc::interceptor
