/*
 * Table-driven tests of flag parsing and usage text. Accepted forms start from a default Config,
 * apply each case's change and compare every field, so any field set by mistake shows up. Errors
 * and help cases check both the outcome and the exact message. The usage test pins the full text,
 * including the order of the flags and which defaults are shown.
 */
#include "main/config.h"

#include <gtest/gtest.h>

#include <functional>

namespace streamhop::main {
namespace {

TEST(ParseFlagsTest, Defaults) {
  auto r = parseFlags({});
  ASSERT_EQ(r.outcome, FlagResult::kOk);
  EXPECT_EQ(r.config.LogFile, "");
  EXPECT_FALSE(r.config.DisableLogUpload);
  EXPECT_EQ(r.config.RequestedPort, 0);
  EXPECT_EQ(r.config.CacheKey, "");
  EXPECT_EQ(r.config.CacheFilePath, "network_cache.json");
}

TEST(ParseFlagsTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    // Names only the fields the case should alter; all other fields must keep their defaults.
    std::function<void(Config&)> change;  // applied to the defaults
  };
  // 0x20fb is 8443 in hex and 017 is 15 in octal; the last three cases show how parsing stops at a
  // non-flag, at "--" and at a lone "-".
  std::vector<Case> cases = {
      {{"-log-file", "a.log"}, [](Config& c) { c.LogFile = "a.log"; }},
      {{"--log-file=b.log"}, [](Config& c) { c.LogFile = "b.log"; }},
      {{"-log-file="}, [](Config& c) { c.LogFile = ""; }},
      {{"-log-file", "-port"}, [](Config& c) { c.LogFile = "-port"; }},  // a value may look like a flag
      {{"-disable-log-upload"}, [](Config& c) { c.DisableLogUpload = true; }},
      {{"--disable-log-upload=false"}, [](Config& c) { c.DisableLogUpload = false; }},
      {{"-disable-log-upload=T"}, [](Config& c) { c.DisableLogUpload = true; }},
      {{"-disable-log-upload", "false"},
       [](Config& c) { c.DisableLogUpload = true; }},  // a switch takes no next argument
      {{"-port", "8443"}, [](Config& c) { c.RequestedPort = 8443; }},
      {{"-port=0x20fb"}, [](Config& c) { c.RequestedPort = 8443; }},
      {{"-port=017"}, [](Config& c) { c.RequestedPort = 15; }},
      {{"-port=1_000"}, [](Config& c) { c.RequestedPort = 1000; }},
      {{"-port=-1"}, [](Config& c) { c.RequestedPort = -1; }},
      {{"-port=1", "-port=2"}, [](Config& c) { c.RequestedPort = 2; }},
      {{"-cache-key", "k1", "-cache-file", "/tmp/c.json"},
       [](Config& c) {
         c.CacheKey = "k1";
         c.CacheFilePath = "/tmp/c.json";
       }},
      {{"-port", "1", "rest", "-bogus"}, [](Config& c) { c.RequestedPort = 1; }},  // stops at the first non-flag
      {{"-port", "1", "--", "-bogus"}, [](Config& c) { c.RequestedPort = 1; }},
      {{"-", "-bogus"}, [](Config&) {}},
  };
  for (const auto& c : cases) {
    auto r = parseFlags(c.args);
    // Labels failures with the case's first argument; empty arguments give an empty label.
    std::string label = c.args.empty() ? "" : c.args[0];
    ASSERT_EQ(r.outcome, FlagResult::kOk) << label << ": " << r.error;
    // A fresh Config holds the defaults, including the cache file path, before the case's change
    // is applied.
    Config want;
    c.change(want);
    EXPECT_EQ(r.config.LogFile, want.LogFile) << label;
    EXPECT_EQ(r.config.DisableLogUpload, want.DisableLogUpload) << label;
    EXPECT_EQ(r.config.RequestedPort, want.RequestedPort) << label;
    EXPECT_EQ(r.config.CacheKey, want.CacheKey) << label;
    EXPECT_EQ(r.config.CacheFilePath, want.CacheFilePath) << label;
  }
}

TEST(ParseFlagsTest, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    FlagResult::Outcome outcome;
    std::string error;
  };
  // Each error case checks the exact message text, and the help cases expect an empty error.
  std::vector<Case> cases = {
      {{"-h"}, FlagResult::kHelp, ""},
      {{"--help"}, FlagResult::kHelp, ""},
      {{"-port", "1", "-help=x"}, FlagResult::kHelp, ""},
      {{"-bogus"}, FlagResult::kError, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, FlagResult::kError, "flag provided but not defined: -bogus"},
      {{"-port"}, FlagResult::kError, "flag needs an argument: -port"},
      {{"-log-file"}, FlagResult::kError, "flag needs an argument: -log-file"},
      {{"-port", "abc"}, FlagResult::kError, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=08"}, FlagResult::kError, "invalid value \"08\" for flag -port: parse error"},
      {{"-port=1__0"}, FlagResult::kError, "invalid value \"1__0\" for flag -port: parse error"},
      {{"-port=1_"}, FlagResult::kError, "invalid value \"1_\" for flag -port: parse error"},
      {{"-port=0x"}, FlagResult::kError, "invalid value \"0x\" for flag -port: parse error"},
      {{"-port="}, FlagResult::kError, "invalid value \"\" for flag -port: parse error"},
      {{"-port=99999999999999999999"},
       FlagResult::kError,
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-disable-log-upload=yes"},
       FlagResult::kError,
       "invalid boolean value \"yes\" for -disable-log-upload: parse error"},
      {{"---port"}, FlagResult::kError, "bad flag syntax: ---port"},
      {{"-=1"}, FlagResult::kError, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    auto r = parseFlags(c.args);
    // Every case has at least one argument, so back() is always valid as a label.
    EXPECT_EQ(r.outcome, c.outcome) << c.args.back();
    EXPECT_EQ(r.error, c.error) << c.args.back();
  }
}

TEST(UsageTest, ListsEveryFlagWithHelpAndDefault) {
  // Only cache-file has a default shown, and the switch has no type word after its name.
  EXPECT_EQ(Usage("streamhop"),
            "Usage of streamhop:\n"
            "  -cache-file string\n"
            "    \tPath to the cache file used for network state persistence (default \"network_cache.json\")\n"
            "  -cache-key string\n"
            "    \tCache key used to decide whether cached network state should be reused\n"
            "  -disable-log-upload\n"
            "    \tDisable uploading logs to cast-well API\n"
            "  -log-file string\n"
            "    \tFile to write logs to\n"
            "  -port int\n"
            "    \tPort to listen on\n");
}

}  // namespace
}  // namespace streamhop::main
