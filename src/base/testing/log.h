// Log capture for tests: a handler that keeps every record it is given, the attributes of
// With included; the handlers With makes share the records with the one they came from.
#pragma once

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/park.h"

namespace streamhop::base::testing {

inline const log::Attr* FindAttr(const log::Record& r, const std::string& key) {
  for (const auto& a : r.attrs)
    if (a.key == key) return &a;
  return nullptr;
}

class CaptureHandler : public log::Handler {
 public:
  // Levels below minLevel are not enabled; with fail, every Handle keeps the record and then
  // reports an error, as a broken sink would.
  explicit CaptureHandler(int minLevel = std::numeric_limits<int>::min(), bool fail = false)
      : shared_(std::make_shared<Shared>()), minLevel_(minLevel), fail_(fail) {}

  bool Enabled(int level) const override { return level >= minLevel_; }
  Status Handle(const log::Record& r) override {
    log::Record copy = r;
    copy.attrs.insert(copy.attrs.begin(), attrs_.begin(), attrs_.end());
    {
      base::LockGuard g(shared_->mu);
      shared_->records.push_back(std::move(copy));
    }
    shared_->cv.notify_all();
    if (fail_) return Fail("sink failed");
    return {};
  }
  log::HandlerPtr WithAttrs(const std::vector<log::Attr>& attrs) const override {
    auto h = std::make_shared<CaptureHandler>(*this);
    h->attrs_.insert(h->attrs_.end(), attrs.begin(), attrs.end());
    return h;
  }

  std::vector<log::Record> Records() const {
    base::LockGuard g(shared_->mu);
    return shared_->records;
  }
  // The records with that message.
  std::vector<log::Record> WithMessage(const std::string& msg) const {
    std::vector<log::Record> out;
    for (auto& r : Records())
      if (r.message == msg) out.push_back(r);
    return out;
  }
  // The first record with that message.
  std::optional<log::Record> Find(const std::string& msg) const { return WaitFor(msg, Duration(0)); }
  // Waits up to timeout for a record with that message.
  std::optional<log::Record> WaitFor(const std::string& msg, Duration timeout = std::chrono::seconds(5)) const {
    base::UniqueLock lk(shared_->mu);
    std::optional<log::Record> found;
    shared_->cv.wait_for(lk, timeout, [&]() REQUIRES(shared_->mu) {
      for (const auto& r : shared_->records)
        if (r.message == msg) {
          found = r;
          return true;
        }
      return false;
    });
    return found;
  }

  // The text of attribute key on record r, or "" when absent.
  static std::string AttrText(const log::Record& r, const std::string& key) {
    const log::Attr* a = FindAttr(r, key);
    return a ? a->value.Text() : "";
  }
  static bool HasAttr(const log::Record& r, const std::string& key) { return FindAttr(r, key) != nullptr; }
  // The attribute's text, or "<absent>" so that a missing one shows in a failed expectation.
  static std::string Attr(const log::Record& r, const std::string& key) {
    return HasAttr(r, key) ? AttrText(r, key) : "<absent>";
  }

 private:
  struct Shared {
    base::PlainMutex mu;
    base::CondVar cv;
    std::vector<log::Record> records GUARDED_BY(mu);
  };
  std::shared_ptr<Shared> shared_;
  int minLevel_;
  bool fail_;
  std::vector<log::Attr> attrs_;
};

// A logger writing into a fresh capture handler.
inline std::pair<log::Logger, std::shared_ptr<CaptureHandler>> CaptureLogger(
    int minLevel = std::numeric_limits<int>::min()) {
  auto h = std::make_shared<CaptureHandler>(minLevel);
  return {log::Logger(h), h};
}

}  // namespace streamhop::base::testing
