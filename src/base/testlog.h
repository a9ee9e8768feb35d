// A log handler for tests that keeps every record it is given, the attributes of With
// included; the handlers With makes share the records with the one they came from.
#pragma once

#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace streamhop::base::log::testing {

inline const Attr* FindAttr(const Record& r, const std::string& key) {
  for (const auto& a : r.attrs)
    if (a.key == key) return &a;
  return nullptr;
}

class CaptureHandler : public Handler {
 public:
  // Levels below minLevel are not enabled; with fail, every Handle keeps the record and then
  // reports an error, as a broken sink would.
  explicit CaptureHandler(int minLevel = std::numeric_limits<int>::min(), bool fail = false)
      : shared_(std::make_shared<Shared>()), minLevel_(minLevel), fail_(fail) {}

  bool Enabled(int level) const override { return level >= minLevel_; }
  Status Handle(const Record& r) override {
    Record copy = r;
    copy.attrs.insert(copy.attrs.begin(), attrs_.begin(), attrs_.end());
    std::lock_guard g(shared_->mu);
    shared_->records.push_back(std::move(copy));
    if (fail_) return Fail("sink failed");
    return {};
  }
  HandlerPtr WithAttrs(const std::vector<Attr>& attrs) const override {
    auto h = std::make_shared<CaptureHandler>(*this);
    h->attrs_.insert(h->attrs_.end(), attrs.begin(), attrs.end());
    return h;
  }

  std::vector<Record> Records() const {
    std::lock_guard g(shared_->mu);
    return shared_->records;
  }
  // The records with that message.
  std::vector<Record> WithMessage(const std::string& msg) const {
    std::vector<Record> out;
    for (auto& r : Records())
      if (r.message == msg) out.push_back(r);
    return out;
  }

  // The text of attribute key on record r, or "" when absent.
  static std::string AttrText(const Record& r, const std::string& key) {
    const Attr* a = FindAttr(r, key);
    return a ? a->value.Text() : "";
  }
  static bool HasAttr(const Record& r, const std::string& key) { return FindAttr(r, key) != nullptr; }

 private:
  struct Shared {
    std::mutex mu;
    std::vector<Record> records;
  };
  std::shared_ptr<Shared> shared_;
  int minLevel_;
  bool fail_;
  std::vector<Attr> attrs_;
};

}  // namespace streamhop::base::log::testing
