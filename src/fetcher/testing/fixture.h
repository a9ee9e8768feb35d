// The common fixture of the backend clients' tests: a loopback server, a fetcher holding a
// session cookie that reaches it directly (no proxy variable is left set), and the log
// records, to tell which operation each request was.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "base/testing/log.h"
#include "fetcher/fetcher.h"
#include "fetcher/testing/server.h"

namespace streamhop::fetcher::testing {

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : capture_(std::make_shared<base::testing::CaptureHandler>()) {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(v);
    fetcher_ = NewAuthenticatedFetcher();
    fetcher_->Update("https://app", "JWT=t");
  }

  base::log::Logger Logger() const { return base::log::Logger(capture_); }
  // The "operation" attribute of the last record, or "" when nothing was logged.
  std::string LastOperation() const {
    auto recs = capture_->Records();
    return recs.empty() ? "" : base::testing::CaptureHandler::AttrText(recs.back(), "operation");
  }

  TestServer server_;
  std::shared_ptr<base::testing::CaptureHandler> capture_;
  std::shared_ptr<AuthenticatedFetcher> fetcher_;
  base::ContextPtr ctx_ = base::Background();
};

}  // namespace streamhop::fetcher::testing
