// The media stack's own leveled logger with named scopes ("red_encoder", "nack_generator").
// It is separate from the service's structured log: lines go to standard error unless a
// factory of one's own is installed.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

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
