// The media stack's own leveled logger with named scopes ("red_encoder", "nack_generator").
// It is separate from the service's structured log: lines go to standard error unless a
// factory of one's own is installed.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/limiter.h"

namespace streamhop::rtc::interceptor {

enum class LogLevel { kTrace = 0, kDebug, kInfo, kWarn, kError, kDisabled };

class LeveledLogger {
 public:
  virtual ~LeveledLogger() = default;
  virtual bool Enabled(LogLevel level) const = 0;
  virtual void Log(LogLevel level, std::string_view msg) = 0;
  void Trace(std::string_view m) { Log(LogLevel::kTrace, m); }
  void Debug(std::string_view m) { Log(LogLevel::kDebug, m); }
  void Info(std::string_view m) { Log(LogLevel::kInfo, m); }
  void Warn(std::string_view m) { Log(LogLevel::kWarn, m); }
  void Error(std::string_view m) { Log(LogLevel::kError, m); }
};
using LeveledLoggerPtr = std::shared_ptr<LeveledLogger>;

class LoggerFactory {
 public:
  virtual ~LoggerFactory() = default;
  virtual LeveledLoggerPtr NewLogger(std::string_view scope) = 0;
};
using LoggerFactoryPtr = std::shared_ptr<LoggerFactory>;

// A line that may come with every packet: logged when the limiter lets one through, the
// occurrences since the last line appended as " count=N" when there were more than one.
inline void LogLimited(LeveledLogger& log, LogLevel level, base::LogLimiter& limiter, std::string_view msg) {
  const uint64_t n = limiter.Occurred();
  if (n == 0) return;
  if (n == 1) return log.Log(level, msg);
  log.Log(level, std::string(msg) + " count=" + std::to_string(n));
}

// Writes "<scope> <LEVEL>: <message>" lines to standard error from `level` up.
class StderrLoggerFactory : public LoggerFactory {
 public:
  explicit StderrLoggerFactory(LogLevel level = LogLevel::kWarn) : level_(level) {}
  LeveledLoggerPtr NewLogger(std::string_view scope) override;

 private:
  LogLevel level_;
};

// The factory interceptors take their loggers from; replaceable (tests capture lines).
LoggerFactoryPtr DefaultLoggerFactory();
void SetDefaultLoggerFactory(LoggerFactoryPtr f);

std::string_view LogLevelName(LogLevel l);  // "TRACE", "DEBUG", "INFO", "WARNING", "ERROR"

}  // namespace streamhop::rtc::interceptor
