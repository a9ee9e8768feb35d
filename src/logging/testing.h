// Test doubles shared by the logging tests.
#pragma once

#include "base/log.h"
#include "base/testlog.h"

namespace streamhop::logging::testing {

using base::log::testing::FindAttr;

// Keeps every record from debug up; optionally fails each Handle.
class RecordingHandler : public base::log::testing::CaptureHandler {
 public:
  explicit RecordingHandler(int min_level = base::log::kDebug, bool fail = false)
      : CaptureHandler(min_level, fail) {}
};

}  // namespace streamhop::logging::testing
