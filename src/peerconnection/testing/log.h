// A log handler for the package's tests that keeps every record, With attributes included.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/testing/log.h"

namespace streamhop::peerconnection::testing {

class CaptureHandler : public base::testing::CaptureHandler {
 public:
  // The attribute's text, or "<absent>" so that a missing one shows in a failed expectation.
  static std::string Attr(const base::log::Record& r, const std::string& key) {
    return HasAttr(r, key) ? AttrText(r, key) : "<absent>";
  }
};

// A logger writing into a fresh capture handler.
inline std::pair<base::log::Logger, std::shared_ptr<CaptureHandler>> CaptureLogger() {
  auto h = std::make_shared<CaptureHandler>();
  return {base::log::Logger(h), h};
}

}  // namespace streamhop::peerconnection::testing
