// A log handler for the package's tests that keeps every record, With attributes included.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace streamhop::peerconnection::pctest {

// Keeps every handled record in memory. Copies made by WithAttrs share one record list through
// shared_, so records logged through any derived logger show up in the original handler's Records.
class CaptureHandler : public base::log::Handler {
 public:
  CaptureHandler() : shared_(std::make_shared<Shared>()) {}
  bool Enabled(int) const override { return true; }
  base::Status Handle(const base::log::Record& r) override {
    base::log::Record copy = r;
    // The handler's own With attributes go before the record's attributes, so Attr, which returns
    // the first match, finds a With value ahead of a record attribute with the same key.
    copy.attrs.insert(copy.attrs.begin(), attrs_.begin(), attrs_.end());
    std::lock_guard g(shared_->mu);
    shared_->records.push_back(std::move(copy));
    return {};
  }
  base::log::HandlerPtr WithAttrs(const std::vector<base::log::Attr>& attrs) const override {
    auto h = std::make_shared<CaptureHandler>(*this);
    h->attrs_.insert(h->attrs_.end(), attrs.begin(), attrs.end());
    return h;
  }

  // Returns a copy taken under the lock, so callers can iterate while other threads keep logging.
  std::vector<base::log::Record> Records() const {
    std::lock_guard g(shared_->mu);
    return shared_->records;
  }
  // Records with that message.
  std::vector<base::log::Record> WithMessage(const std::string& msg) const {
    std::vector<base::log::Record> out;
    for (auto& r : Records())
      if (r.message == msg) out.push_back(r);
    return out;
  }
  static std::string Attr(const base::log::Record& r, const std::string& key) {
    for (const auto& a : r.attrs)
      if (a.key == key) return a.value.Text();
    return "<absent>";
  }

 private:
  struct Shared {
    std::mutex mu;
    std::vector<base::log::Record> records;
  };
  std::shared_ptr<Shared> shared_;
  // Attributes added by WithAttrs, kept per handler copy; unlike shared_, they are not shared
  // between copies.
  std::vector<base::log::Attr> attrs_;
};

// A logger writing into a fresh capture handler.
inline std::pair<base::log::Logger, std::shared_ptr<CaptureHandler>> CaptureLogger() {
  auto h = std::make_shared<CaptureHandler>();
  return {base::log::Logger(h), h};
}

}  // namespace streamhop::peerconnection::pctest
