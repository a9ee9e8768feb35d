// The upload sink: turns records into flat LogEntry values for a LogUploaderInterface.
#pragma once

#include <memory>
#include <vector>

#include "base/log.h"
#include "logging/log_entry.h"

namespace streamhop::logging {

class APILogHandler : public base::log::Handler {
 public:
  APILogHandler(std::shared_ptr<LogUploaderInterface> uploader, int level)
      : uploader_(std::move(uploader)), level_(level) {}

  bool Enabled(int level) const override { return level >= level_; }
  // Builds the entry and hands it to the uploader; a record below the level is skipped.
  base::Status Handle(const base::log::Record& r) override;
  base::log::HandlerPtr WithAttrs(const std::vector<base::log::Attr>& attrs) const override;

  // The entry Handle would queue for r.
  LogEntry BuildEntry(const base::log::Record& r) const;

 private:
  std::shared_ptr<LogUploaderInterface> uploader_;
  int level_;
  std::vector<base::log::Attr> attrs_;  // oldest first
};

std::shared_ptr<APILogHandler> NewAPILogHandler(std::shared_ptr<LogUploaderInterface> uploader, int level);

// Stores one attribute under its key by the kind of its value: flags and numbers as JSON
// values, durations as text ("1.5s"), times as RFC 3339 text, everything else as its text form.
void addAttrToFields(base::json::Json& fields, const base::log::Attr& attr);

}  // namespace streamhop::logging
