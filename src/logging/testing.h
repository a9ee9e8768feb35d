// Test doubles shared by the logging tests.
#pragma once

#include <mutex>
#include <vector>

#include "base/log.h"

namespace streamhop::logging::testing {

// Keeps every record it is given; optionally fails each Handle.
class RecordingHandler : public base::log::Handler {
 public:
  struct Shared {
    std::mutex mu;
    std::vector<base::log::Record> records;
  };
  explicit RecordingHandler(int min_level = base::log::kDebug, bool fail = false)
      : shared_(std::make_shared<Shared>()), min_level_(min_level), fail_(fail) {}

  bool Enabled(int level) const override { return level >= min_level_; }
  base::Status Handle(const base::log::Record& r) override {
    base::log::Record copy = r;
    copy.attrs.insert(copy.attrs.begin(), attrs_.begin(), attrs_.end());
    std::lock_guard g(shared_->mu);
    shared_->records.push_back(std::move(copy));
    if (fail_) return base::Fail("sink failed");
    return {};
  }
  base::log::HandlerPtr WithAttrs(const std::vector<base::log::Attr>& attrs) const override {
    auto h = std::make_shared<RecordingHandler>(*this);
    h->attrs_.insert(h->attrs_.end(), attrs.begin(), attrs.end());
    return h;
  }

  std::vector<base::log::Record> Records() const {
    std::lock_guard g(shared_->mu);
    return shared_->records;
  }

 private:
  std::shared_ptr<Shared> shared_;
  int min_level_;
  bool fail_;
  std::vector<base::log::Attr> attrs_;
};

inline const base::log::Attr* FindAttr(const base::log::Record& r, const std::string& key) {
  for (const auto& a : r.attrs)
    if (a.key == key) return &a;
  return nullptr;
}

}  // namespace streamhop::logging::testing
