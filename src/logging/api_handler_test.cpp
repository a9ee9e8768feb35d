/*
 * Tests APILogHandler with a FakeUploader that stores every entry under a mutex and can be set to
 * fail. The cases cover how a record and its attributes become a LogEntry and a row, and how each
 * kind of value is stored. They also cover PID extraction from "pid", which of two equal keys
 * wins, level filtering, and chaining WithAttrs. A failing uploader's error must come back from
 * Handle.
 */
#include "logging/api_handler.h"

#include <gtest/gtest.h>

#include <mutex>

namespace streamhop::logging {
namespace {

using base::json::Json;
using base::log::Attr;
using base::log::Group;
using base::log::Logger;
using namespace std::chrono_literals;

class FakeUploader : public LogUploaderInterface {
 public:
  base::Status AddLog(LogEntry e) override {
    std::lock_guard g(mu);
    entries.push_back(std::move(e));
    // The entry is stored before the failure is returned, so failed calls still show up in
    // entries.
    if (fail) return base::Fail("context canceled");
    return {};
  }
  std::mutex mu;
  std::vector<LogEntry> entries;
  bool fail = false;
};

TEST(APILogHandlerTest, BuildsEntryFromRecordAndAttributes) {
  auto up = std::make_shared<FakeUploader>();
  Logger logger(NewAPILogHandler(up, base::log::kDebug));
  auto before = base::Time::Now();
  // "pid" and "component" come from With and "error" from the record; the error value must be
  // stored as its message.
  logger.With({{"pid", 77}, {"component", "audio"}}).Warn("Failed to connect", {{"error", base::Error("boom")}});

  ASSERT_EQ(up->entries.size(), 1u);
  const LogEntry& e = up->entries[0];
  EXPECT_EQ(e.Message, "Failed to connect");
  EXPECT_EQ(e.Level, "WARN");
  EXPECT_EQ(e.Source, "streamhop");
  EXPECT_EQ(e.PID, 77);
  auto ts = base::Time::ParseRFC3339(e.Timestamp);
  ASSERT_TRUE(ts.has_value()) << e.Timestamp;
  // The timestamp keeps no fractional seconds.
  EXPECT_EQ(ts->UnixNanos() % 1000000000, 0) << "whole seconds: " << e.Timestamp;
  // Allows one second of difference in case a second boundary falls between the two readings.
  EXPECT_LE(std::abs(ts->UnixNanos() / 1000000000 - before.UnixNanos() / 1000000000), 1);

  Json row = e.Row();
  std::vector<std::string> keys;
  for (const auto& [k, v] : row.items()) keys.push_back(k);
  // The five fixed keys come first, then the fields in the order they were added.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"Message", "Level", "Timestamp", "PID", "Source", "pid", "component", "error"}));
  EXPECT_EQ(row["pid"], 77);
  EXPECT_EQ(row["error"], "boom");
}

TEST(APILogHandlerTest, StoresEachKindOfValue) {
  auto t = base::Time::ParseRFC3339("2024-03-01T12:34:56.789Z").value();
  struct Case {
    const char* name;
    base::log::Value value;
    Json want;
  };
  std::vector<Case> cases = {
      {"flag", true, true},
      {"signed", -12, -12},
      {"unsigned", 18446744073709551615ull, 18446744073709551615ull},
      {"float", 2.5, 2.5},
      {"whole float", 3.0, 3},
      {"nan", std::nan(""), "NaN"},
      {"duration", 1500ms, "1.5s"},
      {"short duration", 250ms, "250ms"},
      {"time", t, t.RFC3339Local()},
      {"text", "hi there", "hi there"},
      {"error", base::Error("failed to x: y"), "failed to x: y"},
      {"group", Group{{"a", 1}, {"b", "two"}}, "[a=1 b=two]"},
      {"json", Json::array({1, 2}), "[1,2]"},
  };
  for (const auto& c : cases) {
    Json fields = Json::object();
    addAttrToFields(fields, Attr("k", c.value));
    EXPECT_EQ(fields["k"], c.want) << c.name << ": " << fields.dump();
  }
  // The time keeps whole seconds with its zone.
  Json fields = Json::object();
  addAttrToFields(fields, Attr("k", t));
  auto back = base::Time::ParseRFC3339(fields["k"].get<std::string>());
  ASSERT_TRUE(back.has_value());
  // 12:34:56.789Z is 1709296496 seconds since the epoch; the .789 is dropped, so the stored time
  // truncates to whole seconds.
  EXPECT_EQ(back->UnixNanos(), 1709296496ll * 1000000000);
}

TEST(APILogHandlerTest, PIDFromThePidAttribute) {
  struct Case {
    const char* name;
    std::optional<base::log::Value> pid;
    int64_t want;
    Json field;
  };
  std::vector<Case> cases = {
      {"absent", std::nullopt, 0, nullptr},
      {"signed", 4711, 4711, 4711},
      {"unsigned", 4712u, 4712, 4712u},
      {"float truncated", 4713.9, 4713, 4713.9},
      {"negative float", -2.7, -2, -2.7},
      {"decimal text", "4711", 4711, "4711"},
      {"signed text", "-5", -5, "-5"},
      {"not a number", "abc", 0, "abc"},
      {"trailing junk", "12x", 0, "12x"},
      {"flag", true, 0, true},
      {"duration", 1s, 0, "1s"},
  };
  for (const auto& c : cases) {
    auto up = std::make_shared<FakeUploader>();
    Logger logger(NewAPILogHandler(up, base::log::kDebug));
    if (c.pid) logger = logger.With({{"pid", *c.pid}});
    logger.Info("m");
    ASSERT_EQ(up->entries.size(), 1u) << c.name;
    EXPECT_EQ(up->entries[0].PID, c.want) << c.name;
    Json row = up->entries[0].Row();
    // The row always has "PID", with 0 when nothing could be read.
    EXPECT_EQ(row["PID"], c.want) << c.name;
    if (c.pid) EXPECT_EQ(row["pid"], c.field) << c.name;
    else EXPECT_FALSE(row.contains("pid")) << c.name;
  }
}

TEST(APILogHandlerTest, LaterAttributesReplaceEarlierOnesAndFixedKeys) {
  auto up = std::make_shared<FakeUploader>();
  Logger logger(NewAPILogHandler(up, base::log::kDebug));
  // "Level" arrives through With and "Message" and a second "k" through the record, to test the
  // override order.
  logger.With({{"k", "sink"}, {"Level", "custom"}}).Info("record message", {{"k", "record"}, {"Message", "attr"}});
  ASSERT_EQ(up->entries.size(), 1u);
  // The entry keeps the record's message; only the row shows the attribute's value.
  EXPECT_EQ(up->entries[0].Message, "record message");
  Json row = up->entries[0].Row();
  EXPECT_EQ(row["Message"], "attr");
  EXPECT_EQ(row["Level"], "custom");
  EXPECT_EQ(row["k"], "record");
  // Six keys: the five fixed ones plus "k"; the overriding "Message" and "Level" replace keys
  // rather than add them.
  EXPECT_EQ(row.size(), 6u);
}

TEST(APILogHandlerTest, LevelsBelowTheSinkLevelNeverBecomeEntries) {
  auto up = std::make_shared<FakeUploader>();
  auto h = NewAPILogHandler(up, base::log::kDebug);
  EXPECT_FALSE(h->Enabled(base::log::kTrace));
  EXPECT_TRUE(h->Enabled(base::log::kDebug));
  base::log::Record r;
  r.level = base::log::kTrace;
  r.message = "packet";
  // A record below the level still returns success, but nothing is queued.
  EXPECT_TRUE(h->Handle(r).has_value());
  EXPECT_TRUE(up->entries.empty());

  Logger logger(h);
  logger.Debug("d");
  logger.Error("e");
  // A level between two named ones is named after the one below it plus the offset, so kInfo + 2
  // becomes "INFO+2".
  logger.Log(base::log::kInfo + 2, "between");
  ASSERT_EQ(up->entries.size(), 3u);
  EXPECT_EQ(up->entries[0].Level, "DEBUG");
  EXPECT_EQ(up->entries[1].Level, "ERROR");
  EXPECT_EQ(up->entries[2].Level, "INFO+2");
}

TEST(APILogHandlerTest, WithAttrsMakesANewSinkAndReturnsUploaderErrors) {
  auto up = std::make_shared<FakeUploader>();
  auto h = NewAPILogHandler(up, base::log::kDebug);
  auto child = h->WithAttrs({{"a", 1}});
  auto grandchild = child->WithAttrs({{"b", 2}});
  base::log::Record r;
  r.message = "m";
  ASSERT_TRUE(h->Handle(r).has_value());
  ASSERT_TRUE(grandchild->Handle(r).has_value());
  ASSERT_EQ(up->entries.size(), 2u);
  EXPECT_TRUE(up->entries[0].Fields.empty());
  // The grandchild carries both ancestors' attributes in order, while the root handler h adds
  // none.
  EXPECT_EQ(up->entries[1].Fields, (Json{{"a", 1}, {"b", 2}}));

  up->fail = true;
  auto s = h->Handle(r);
  ASSERT_FALSE(s.has_value());
  // The uploader's failure message passes through Handle unchanged.
  EXPECT_EQ(s.error().Message(), "context canceled");
}

}  // namespace
}  // namespace streamhop::logging
