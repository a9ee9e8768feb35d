/*
 * Sends each record to a list of handlers. Enabled is true when any handler takes the level, so an
 * empty list is never enabled. WithAttrs wraps each handler's own WithAttrs result in a new
 * MultiHandler, keeping their order.
 */
#include "logging/multi_handler.h"

namespace streamhop::logging {

using base::log::Attr;
using base::log::HandlerPtr;
using base::log::Record;

bool MultiHandler::Enabled(int level) const {
  for (const auto& h : handlers_) {
    if (h->Enabled(level)) return true;
  }
  return false;
}

base::Status MultiHandler::Handle(const Record& r) {
  std::vector<base::Error> errs;
  for (const auto& h : handlers_) {
    if (!h->Enabled(r.level)) continue;
    if (auto s = h->Handle(r); !s) errs.push_back(s.error());
  }
  // The collected errors are joined into one; with none, Join yields nothing and success is
  // returned.
  if (auto joined = base::Join(errs)) return std::unexpected(*joined);
  return {};
}

HandlerPtr MultiHandler::WithAttrs(const std::vector<Attr>& attrs) const {
  std::vector<HandlerPtr> next;
  next.reserve(handlers_.size());
  for (const auto& h : handlers_) next.push_back(h->WithAttrs(attrs));
  return std::make_shared<MultiHandler>(std::move(next));
}

std::shared_ptr<MultiHandler> NewMultiHandler(std::vector<HandlerPtr> handlers) {
  return std::make_shared<MultiHandler>(std::move(handlers));
}

}  // namespace streamhop::logging
