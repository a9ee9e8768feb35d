/*
 * Checks the chain's ordering rule with two interceptors, each of which wraps a stream's writer in
 * a tagging writer. A write logs the tags in the order it passes them, and Close logs the order in
 * which the interceptors close.
 */
#include "rtc/interceptor/interceptor.h"

#include <gtest/gtest.h>

using namespace streamhop::rtc;
using namespace streamhop;

namespace {
// Records the order in which writes pass the interceptors.
struct Tag : interceptor::RTPWriter {
  std::string name;
  interceptor::RTPWriterPtr next;
  std::vector<std::string>* log;
  // Logs before forwarding, so the log shows the path from the application toward the network; the
  // last Tag in line has no next and reports the whole payload as written.
  base::Result<size_t> Write(const rtp::Header& h, std::span<const uint8_t> p, interceptor::Attributes& a) override {
    log->push_back(name);
    return next ? next->Write(h, p, a) : base::Result<size_t>(p.size());
  }
};
struct Named : interceptor::Interceptor {
  std::string name;
  std::vector<std::string>* log;
  // Each bind wraps the writer it is given, so a stream bound through the chain gets one Tag per
  // interceptor.
  interceptor::RTPWriterPtr BindLocalStream(const interceptor::StreamInfo&, interceptor::RTPWriterPtr w) override {
    auto t = std::make_shared<Tag>();
    t->name = name;
    t->next = w;
    t->log = log;
    return t;
  }
  base::Status Close() override {
    log->push_back("close " + name);
    return {};
  }
};
}  // namespace

TEST(InterceptorChainTest, FirstAddedIsNearestTheNetwork) {
  std::vector<std::string> log;
  interceptor::Registry reg;
  for (const char* n : {"first", "second"}) {
    reg.Add(std::make_shared<interceptor::FuncFactory>(
        [&log, n](const std::string&) -> base::Result<interceptor::InterceptorPtr> {
          auto i = std::make_shared<Named>();
          i->name = n;
          i->log = &log;
          return i;
        }));
  }
  auto chain = reg.Build("pc");
  ASSERT_TRUE(chain);
  auto network = std::make_shared<Tag>();
  network->name = "network";
  network->log = &log;
  auto w = (*chain)->BindLocalStream({}, network);
  interceptor::Attributes a;
  rtp::Header h;
  uint8_t payload[3] = {};
  ASSERT_TRUE(w->Write(h, payload, a));
  // second was added last, so it is furthest from the network and sees the write first.
  EXPECT_EQ(log, (std::vector<std::string>{"second", "first", "network"}));
  log.clear();
  ASSERT_TRUE((*chain)->Close());
  // Close runs in the reverse of registration order.
  EXPECT_EQ(log, (std::vector<std::string>{"close second", "close first"}));
}
