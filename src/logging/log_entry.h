// One log record on its way to the backend, and the sink's view of whatever collects them.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace streamhop::logging {

inline constexpr const char* kLogSource = "streamhop";

struct LogEntry {
  std::string Message;
  std::string Level;      // "DEBUG", "INFO", "WARN", "ERROR"
  std::string Timestamp;  // RFC 3339, whole seconds, local zone offset
  int64_t PID = 0;        // from the "pid" attribute; 0 without one
  std::string Source = kLogSource;
  base::json::Json Fields = base::json::Json::object();  // attribute key → value, in order of first use

  // The flat row uploaded for this entry: the five fixed keys first, then every field; a
  // field with one of the fixed keys replaces it.
  base::json::Json Row() const;
};

class LogUploaderInterface {
 public:
  virtual ~LogUploaderInterface() = default;
  virtual base::Status AddLog(LogEntry entry) = 0;
};

}  // namespace streamhop::logging
