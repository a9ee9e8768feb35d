/*
 * Tests MultiHandler with CaptureHandler sinks that keep their records and can fail each Handle.
 * The tests check that a record still reaches later sinks after earlier ones fail and that
 * disabled sinks are skipped. They also check that Enabled holds when any sink takes the level,
 * and that WithAttrs reaches every sink without changing the parent logger.
 */
#include "logging/multi_handler.h"

#include <gtest/gtest.h>

#include "base/testing/log.h"

namespace streamhop::logging {
namespace {

using base::log::Logger;
using base::log::Record;
using base::testing::CaptureHandler;
using base::testing::FindAttr;

Record MakeRecord(int level, std::string msg) {
  Record r;
  r.time = base::Time::Now();
  r.level = level;
  r.message = std::move(msg);
  return r;
}

TEST(MultiHandlerTest, HandsRecordToEveryEnabledSinkEvenAfterFailures) {
  auto failing = std::make_shared<CaptureHandler>(base::log::kDebug, /*fail=*/true);
  auto warnOnly = std::make_shared<CaptureHandler>(base::log::kWarn);
  auto failing2 = std::make_shared<CaptureHandler>(base::log::kDebug, /*fail=*/true);
  auto last = std::make_shared<CaptureHandler>(base::log::kDebug);
  auto multi = NewMultiHandler({failing, warnOnly, failing2, last});

  // Info is below warnOnly's level, so it is skipped, while both failing sinks and last still
  // receive the record.
  auto s = multi->Handle(MakeRecord(base::log::kInfo, "hello"));
  ASSERT_FALSE(s.has_value());
  // The two failures come back joined with a newline, in sink order.
  EXPECT_EQ(s.error().Message(), "sink failed\nsink failed");
  EXPECT_EQ(failing->Records().size(), 1u);
  EXPECT_EQ(warnOnly->Records().size(), 0u);  // not enabled for Info
  EXPECT_EQ(failing2->Records().size(), 1u);
  ASSERT_EQ(last->Records().size(), 1u);
  EXPECT_EQ(last->Records()[0].message, "hello");

  auto ok = NewMultiHandler({last})->Handle(MakeRecord(base::log::kError, "x"));
  EXPECT_TRUE(ok.has_value());
}

TEST(MultiHandlerTest, EnabledWhenAnySinkIs) {
  auto warn = std::make_shared<CaptureHandler>(base::log::kWarn);
  auto debug = std::make_shared<CaptureHandler>(base::log::kDebug);
  EXPECT_FALSE(NewMultiHandler({warn})->Enabled(base::log::kInfo));
  EXPECT_TRUE(NewMultiHandler({warn, debug})->Enabled(base::log::kDebug));
  EXPECT_FALSE(NewMultiHandler({warn, debug})->Enabled(base::log::kTrace));
  // With no sinks, no level is enabled.
  EXPECT_FALSE(NewMultiHandler({})->Enabled(base::log::kError));
}

TEST(MultiHandlerTest, WithAttrsReachesEverySinkAndLeavesTheOriginal) {
  auto a = std::make_shared<CaptureHandler>(base::log::kDebug);
  auto b = std::make_shared<CaptureHandler>(base::log::kDebug);
  Logger base(NewMultiHandler({a, b}));
  // The child's "pid" must reach both sinks but must not appear on the parent's records.
  Logger child = base.With({{"pid", 42}});
  child.Info("child");
  base.Info("parent");

  for (const auto& h : {a, b}) {
    auto recs = h->Records();
    ASSERT_EQ(recs.size(), 2u);
    // recs[0] is the child's record and recs[1] the parent's, as logged.
    const auto* pid = FindAttr(recs[0], "pid");
    ASSERT_NE(pid, nullptr);
    EXPECT_EQ(pid->value.Text(), "42");
    EXPECT_EQ(FindAttr(recs[1], "pid"), nullptr);
  }
}

}  // namespace
}  // namespace streamhop::logging
