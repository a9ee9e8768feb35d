// Fans every record out to several sinks.
#pragma once

#include <memory>
#include <vector>

#include "base/log.h"

namespace streamhop::logging {

class MultiHandler : public base::log::Handler {
 public:
  explicit MultiHandler(std::vector<base::log::HandlerPtr> handlers) : handlers_(std::move(handlers)) {}

  // True when any sink takes the level.
  bool Enabled(int level) const override;
  // Every enabled sink gets the record, even after an earlier one failed; the failures come
  // back joined.
  base::Status Handle(const base::log::Record& r) override;
  base::log::HandlerPtr WithAttrs(const std::vector<base::log::Attr>& attrs) const override;

 private:
  std::vector<base::log::HandlerPtr> handlers_;
};

std::shared_ptr<MultiHandler> NewMultiHandler(std::vector<base::log::HandlerPtr> handlers);

}  // namespace streamhop::logging
