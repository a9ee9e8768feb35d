// A log handler for tests that keeps every record (attributes of With included).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace streamhop::fetcher::testing {

// A handler and every copy WithAttrs makes share one record list, so records logged through any
// derived logger land in the same place.
class CaptureHandler : public base::log::Handler {
 public:
  struct Shared {
    std::mutex mu;
    std::vector<base::log::Record> records;
  };

  CaptureHandler() : shared_(std::make_shared<Shared>()) {}
  bool Enabled(int) const override { return true; }
  // Copies the record and puts this handler's With attributes in front of the record's own, so
  // they come first in the captured record.
  base::Status Handle(const base::log::Record& r) override {
    base::log::Record copy = r;
    copy.attrs.insert(copy.attrs.begin(), attrs_.begin(), attrs_.end());
    std::lock_guard g(shared_->mu);
    shared_->records.push_back(std::move(copy));
    return {};
  }
  base::log::HandlerPtr WithAttrs(const std::vector<base::log::Attr>& attrs) const override {
    // The copy keeps shared_ but extends its own attrs_, leaving the parent's attributes
    // unchanged.
    auto h = std::make_shared<CaptureHandler>(*this);
    h->attrs_.insert(h->attrs_.end(), attrs.begin(), attrs.end());
    return h;
  }

  // Returns a copy, so callers read it without holding the lock.
  std::vector<base::log::Record> Records() const {
    std::lock_guard g(shared_->mu);
    return shared_->records;
  }
  // The text of attribute key on record r, or "" when absent.
  static std::string AttrText(const base::log::Record& r, const std::string& key) {
    for (const auto& a : r.attrs)
      if (a.key == key) return a.value.Text();
    return "";
  }
  static bool HasAttr(const base::log::Record& r, const std::string& key) {
    for (const auto& a : r.attrs)
      if (a.key == key) return true;
    return false;
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::vector<base::log::Attr> attrs_;
};

}  // namespace streamhop::fetcher::testing
