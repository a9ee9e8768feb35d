/*
 * Tests the start-up helpers of run.h against fakes: setupLogger gets a capturing standard-output
 * handler, an in-memory upload client and an opener that records how it was called; serveTLS gets
 * a server that returns a fixed status; the real listenerFactory is tried on loopback. Each
 * LoggerFixture test has its own cancellable root context and a log file in a temporary directory.
 * TearDown cancels that context, which ends the file sink and the upload, before it deletes the
 * directory.
 */
#include "main/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/lock.h"
#include "base/testing/log.h"

namespace streamhop::main {
namespace {

using namespace std::chrono_literals;
using base::json::Json;
using base::testing::CaptureHandler;
using base::testing::FindAttr;

// Uploads can arrive on another thread while the test polls, so every access to batches holds mu,
// and Batches hands back a copy.
class FakeCastwell : public logging::CastwellClient {
 public:
  base::Status UploadLogs(const base::ContextPtr&, const std::vector<Json>& logs) override {
    base::LockGuard g(mu);
    batches.push_back(logs);
    return {};
  }
  size_t Count() {
    base::LockGuard g(mu);
    return batches.size();
  }
  std::vector<std::vector<Json>> Batches() {
    base::LockGuard g(mu);
    return batches;
  }
  base::PlainMutex mu;
  std::vector<std::vector<Json>> batches GUARDED_BY(mu);
};

// Opens the real file but records how it was asked to.
class RecordingOpener : public FileOpener {
 public:
  // flags and perm are recorded before the fail check, so a test can tell whether OpenFile was
  // called at all: while they stay 0, it never was.
  base::Result<int> OpenFile(const std::string& name, int f, mode_t p) override {
    flags = f;
    perm = p;
    if (fail) return base::Fail("open " + name + ": permission denied");
    return real.OpenFile(name, f, p);
  }
  fileOpener real;
  int flags = 0;
  mode_t perm = 0;
  bool fail = false;
};

// Reads the log file as one JSON document per line. A file that is missing gives an empty vector.
std::vector<Json> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<Json> out;
  for (std::string l; std::getline(in, l);) out.push_back(Json::parse(l));
  return out;
}

struct LoggerFixture : ::testing::Test {
  void SetUp() override {
    // The process id in the directory name keeps test processes that run at the same time from
    // sharing a log file.
    dir = std::filesystem::temp_directory_path() / ("streamhop-run-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    cfg.LogFile = (dir / "svc.log").string();
  }
  void TearDown() override {
    cancel();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  Config cfg;
  std::shared_ptr<CaptureHandler> out = std::make_shared<CaptureHandler>(base::log::kDebug);
  std::shared_ptr<FakeCastwell> cw = std::make_shared<FakeCastwell>();
  RecordingOpener opener;
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  LoggerFixture() { std::tie(ctx, cancel) = base::WithCancel(base::Background()); }
};

TEST_F(LoggerFixture, FansOutToStdoutFileAndUploadWithPid) {
  auto logger = setupLogger(ctx, cfg, base::log::Logger(out), cw, opener);
  ASSERT_TRUE(logger.has_value()) << logger.error().Message();
  // The file is asked for as append, create and write-only with mode 0600, and the mode is checked
  // again on disk, with the file-type bits masked off.
  EXPECT_EQ(opener.flags, O_WRONLY | O_APPEND | O_CREAT);
  EXPECT_EQ(opener.perm, 0600u);
  struct stat st {};
  ASSERT_EQ(::stat(cfg.LogFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  logger->Info("hello", {{"k", "v"}});
  logger->Trace("per packet");

  // Only the Info record reaches the capture handler; the Trace call adds nothing to it.
  auto recs = out->Records();
  ASSERT_EQ(recs.size(), 1u);
  ASSERT_NE(FindAttr(recs[0], "pid"), nullptr);
  EXPECT_EQ(FindAttr(recs[0], "pid")->value.Text(), std::to_string(::getpid()));

  auto lines = ReadLines(cfg.LogFile);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["msg"], "hello");
  // In the JSON file pid is a number, while on standard output it is compared as text.
  EXPECT_EQ(lines[0]["pid"], ::getpid());
  EXPECT_EQ(lines[0]["k"], "v");

  // The root context's end retires the file and makes the uploader post what it holds.
  cancel();
  // The upload happens only after the context ends, so this polls for up to 500 × 5 ms = 2.5 s.
  for (int i = 0; i < 500 && cw->Count() == 0; ++i) std::this_thread::sleep_for(5ms);
  const auto batches = cw->Batches();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 1u);
  // Uploaded records use their own key names, "Message" and "PID", not the file's "msg" and "pid".
  EXPECT_EQ(batches[0][0]["Message"], "hello");
  EXPECT_EQ(batches[0][0]["PID"], ::getpid());

  // The file is retired on a task of its own soon after the end.
  size_t lines_then = 0;
  bool retired = false;
  // Retirement is asynchronous. Each round writes one record, and the file counts as retired once
  // its line count stops growing, for up to 200 rounds of 5 ms.
  for (int i = 0; i < 200 && !retired; ++i) {
    lines_then = ReadLines(cfg.LogFile).size();
    logger->Info("after the end");
    retired = ReadLines(cfg.LogFile).size() == lines_then;
    if (!retired) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(retired);
  // A second write after retirement confirms that the file stays frozen.
  logger->Info("after the end");
  EXPECT_EQ(ReadLines(cfg.LogFile).size(), lines_then);
  EXPECT_EQ(out->Records().back().message, "after the end");  // standard output still works
}

TEST_F(LoggerFixture, AppendsToAnExistingFile) {
  { std::ofstream(cfg.LogFile) << "{\"msg\":\"earlier\"}\n"; }
  auto logger = setupLogger(ctx, cfg, base::log::Logger(out), cw, opener);
  ASSERT_TRUE(logger.has_value());
  logger->Warn("later");
  auto lines = ReadLines(cfg.LogFile);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["msg"], "earlier");
  EXPECT_EQ(lines[1]["level"], "WARN");
}

TEST_F(LoggerFixture, WithoutFileOrUploadOnlyStdout) {
  cfg.LogFile.clear();
  cfg.DisableLogUpload = true;
  opener.fail = true;  // must not be asked
  auto logger = setupLogger(ctx, cfg, base::log::Logger(out), cw, opener);
  ASSERT_TRUE(logger.has_value());
  logger->Error("only here");
  cancel();
  // The wait gives a stray upload time to show up, so a count of 0 means something.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(opener.flags, 0);
  EXPECT_EQ(cw->Count(), 0u);
  EXPECT_EQ(out->Records().size(), 1u);
}

TEST_F(LoggerFixture, UnopenableFileFails) {
  opener.fail = true;
  auto logger = setupLogger(ctx, cfg, base::log::Logger(out), cw, opener);
  ASSERT_FALSE(logger.has_value());
  // The opener's error is kept whole, after a "failed to open log file: " prefix.
  EXPECT_EQ(logger.error().Message(), "failed to open log file: open " + cfg.LogFile + ": permission denied");
}

class FakeServer : public TLSServer {
 public:
  explicit FakeServer(base::Status r) : result(std::move(r)) {}
  base::Status ServeTLS(router::Listener) override { return result; }
  base::Status result;
};

// A cancellation, direct or wrapped, means a clean stop. A deadline error and any other error come
// back with their message unchanged.
TEST(ServeTLSTest, CancellationIsACleanStop) {
  struct Case {
    const char* name;
    base::Status result;
    std::string want;  // empty: success
  };
  std::vector<Case> cases = {
      {"canceled", std::unexpected(base::Canceled()), ""},
      {"wrapped canceled", std::unexpected(base::Wrap("serve", base::Canceled())), ""},
      {"deadline", std::unexpected(base::DeadlineExceeded()), "context deadline exceeded"},
      {"other", base::Fail("accept tcp: too many open files"), "accept tcp: too many open files"},
  };
  for (auto& c : cases) {
    FakeServer s(c.result);
    auto st = serveTLS(s, router::Listener());
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name;
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
}

TEST(ListenerFactoryTest, LoopbackPortsAndBadAddresses) {
  listenerFactory f;
  // Port 0 lets the system pick a free port, so Port() must then be positive.
  auto l = f.NewListener("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  EXPECT_GT(l->Port(), 0);
  // The rejected addresses are a port above 65535, a negative port, a port that is not a number
  // and an address with no port. A "udp" network is rejected too.
  for (std::string bad : {"127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:x", "127.0.0.1"}) {
    auto r = f.NewListener("tcp", bad);
    EXPECT_FALSE(r.has_value()) << bad;
  }
  EXPECT_FALSE(f.NewListener("udp", "127.0.0.1:0").has_value());
}

}  // namespace
}  // namespace streamhop::main
