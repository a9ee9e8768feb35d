// Runs the real streamhop binary: command line, environment, standard output, HTTPS,
// signals, exit statuses, the log file and the log upload to a loopback fake backend.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fetcher/testing/server.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Picks the binary to run: the STREAMHOP_BINARY environment variable when it is set and non-empty,
// otherwise the path fixed at build time in STREAMHOP_BINARY_PATH.
const char* Binary() {
  const char* env = std::getenv("STREAMHOP_BINARY");
  return env && *env ? env : STREAMHOP_BINARY_PATH;
}

// A child process with its standard output and error collected.
class Process {
 public:
  // Starts the binary with exactly the given environment, nothing inherited. The pipes are opened
  // with O_CLOEXEC so the child's copies of the read ends close at exec, while dup2 gives fds 1
  // and 2 copies without that flag. The child gets its own process group, and exits with 127 if
  // execve fails. The argv and envp pointers point into the by-value args and env, which outlive
  // the fork.
  Process(std::vector<std::string> args, std::vector<std::string> env) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    std::vector<char*> argv, envp;
    // The binary path becomes argv[0], which is also the path execve runs.
    args.insert(args.begin(), Binary());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::setpgid(0, 0);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // One reader thread per pipe. The parent's write ends are closed first; otherwise read would
    // never see end of file and the readers would never finish.
    readers_.emplace_back([this, fd = out[0]] { Drain(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { Drain(fd, err_); });
  }
  // A child that was never reaped is killed with SIGKILL and waited for. The readers are then
  // joined, which needs end of file on both pipes.
  ~Process() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      Wait(10s);
    }
    for (auto& t : readers_)
      if (t.joinable()) t.join();
  }

  pid_t Pid() const { return pid_; }
  // Signals only the child's pid, not its process group.
  void Signal(int sig) { ::kill(pid_, sig); }

  // The exit status, -1 on a time-out, 128+n when killed by signal n.
  int Wait(std::chrono::milliseconds timeout) {
    // Polls waitpid with WNOHANG every 10 ms, because waitpid itself takes no timeout.
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!exited_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        // For example, a child ended by SIGKILL (9) reports 137, and one ended by SIGTERM (15)
        // reports 143.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      // On a time-out exited_ stays false and the readers are not joined, so a later Wait or the
      // destructor picks up where this left off.
      if (std::chrono::steady_clock::now() >= until) return -1;
      std::this_thread::sleep_for(10ms);
    }
    // Joining waits for end of file on both pipes, so Out() and Err() called after a successful
    // Wait hold the whole output.
    for (auto& t : readers_)
      if (t.joinable()) t.join();
    return status_;
  }

  // Returns a copy taken under the lock, because the reader threads append concurrently.
  std::string Out() {
    std::lock_guard g(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard g(mu_);
    return err_;
  }
  // Waits until standard output holds n complete lines.
  std::vector<std::string> OutLines(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    // Returns at the time-out as well, with whatever has arrived. It can return more than n lines,
    // and a trailing partial line is included too. For example, with "a\nb\nc" and n = 2 the
    // predicate holds and the result is {a, b, c}.
    cv_.wait_for(lk, timeout, [&] { return std::count(out_.begin(), out_.end(), '\n') >= long(n); });
    std::vector<std::string> lines;
    std::istringstream in(out_);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

 private:
  // Reads until end of file or an error (n <= 0). Every chunk is appended under the lock and wakes
  // any OutLines waiter.
  void Drain(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard g(mu_);
      into.append(buf, size_t(n));
      cv_.notify_all();
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  // Stays -1 until the child has been reaped.
  int status_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::vector<std::thread> readers_;
};

std::vector<std::string> BaseEnv() {
  // A minimal environment. NO_PROXY is set in both spellings so no proxy is used, and TZ is copied
  // from the test's own environment when set.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "NO_PROXY=*", "no_proxy=*"};
  if (const char* tz = std::getenv("TZ")) env.push_back(std::string("TZ=") + tz);
  return env;
}

const std::string kUsageStart = "Usage of ";

// Each case checks the exit status, the first line of standard error, that the full flag list is
// printed to standard error, and that standard output stays empty.
TEST(CommandLineTest, UsageAndExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;  // of standard error
  };
  std::vector<Case> cases = {
      {{"-h"}, 0, kUsageStart},
      {{"--help"}, 0, kUsageStart},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-port", "eighty"}, 2, "invalid value \"eighty\" for flag -port: parse error"},
      {{"-log-file"}, 2, "flag needs an argument: -log-file"},
  };
  for (const auto& c : cases) {
    auto env = BaseEnv();
    env.push_back("API_URL=http://api.localhost:9");
    Process p(c.args, env);
    // Generous: a sanitized binary starts slowly on a busy machine.
    ASSERT_EQ(p.Wait(60s), c.status) << c.args[0];
    std::string err = p.Err();
    EXPECT_TRUE(err.starts_with(c.firstLine)) << err;
    EXPECT_NE(err.find("\n  -port int\n    \tPort to listen on\n"), std::string::npos) << err;
    EXPECT_NE(err.find("(default \"network_cache.json\")"), std::string::npos) << err;
    EXPECT_EQ(p.Out(), "") << c.args[0];
  }
}

// A socket bound with a zeroed port gets a free port from the kernel, getsockname reads it back,
// and listen keeps it occupied for the port-in-use case.
TEST(StartupFailureTest, EndsWithStatusOneAndTheError) {
  // A port that is taken.
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  std::string takenPort = std::to_string(ntohs(a.sin_port));

  struct Case {
    const char* name;
    std::optional<std::string> apiURL;
    std::vector<std::string> args;
    // Both patterns go through std::regex_match, so they must match the whole output; an empty
    // pattern requires empty output.
    std::string stderrRegex;
    std::string stdoutRegex;
  };
  // "unset" leaves API_URL out of the environment while "empty" sets it to nothing; both must give
  // the same message. The "port out of range" stdout pattern asks for exactly two lines.
  std::vector<Case> cases = {
      {"unset", std::nullopt, {}, "API_URL environment variable not set\n", ""},
      {"empty", "", {}, "API_URL environment variable not set\n", ""},
      {"not api.",
       "https://www.example.com",
       {},
       "cwURL does not appear to be a valid Orvane API URL \\(missing 'api\\.' prefix\\)\n",
       "time=\\S+ level=ERROR msg=\"failed to derive SHP domain\" pid=\\d+ error=.*\n"},
      {"no scheme", "api.example.com", {}, "cwURL does not appear .*\n", ".*failed to derive SHP domain.*\n"},
      {"log file",
       "http://api.localhost:9",
       {"-log-file", "/nonexistent-dir/x.log"},
       "failed to open log file: open /nonexistent-dir/x.log: No such file or directory\n",
       ""},
      {"port in use",
       "http://api.localhost:9",
       {"-disable-log-upload", "-port", takenPort},
       "listen tcp 127.0.0.1:" + takenPort + ": bind: Address already in use\n",
       ".*msg=\"derived SHP domain\".*\n.*msg=\"failed to create listener\".*\n"},
      {"port out of range",
       "http://api.localhost:9",
       {"-disable-log-upload", "-port", "70000"},
       "listen tcp: address 70000: invalid port\n",
       "(.*\n){2}"},
  };
  for (const auto& c : cases) {
    auto env = BaseEnv();
    // With no value the variable is omitted entirely, not set to an empty string.
    if (c.apiURL) env.push_back("API_URL=" + *c.apiURL);
    Process p(c.args, env);
    ASSERT_EQ(p.Wait(60s), 1) << c.name;  // as above
    EXPECT_TRUE(std::regex_match(p.Err(), std::regex(c.stderrRegex))) << c.name << ": " << p.Err();
    EXPECT_TRUE(std::regex_match(p.Out(), std::regex(c.stdoutRegex))) << c.name << ": " << p.Out();
  }
  ::close(taken);
}

// One HTTPS request to the service with curl's verification off.
struct HTTPSResult {
  // Stays 0 when no response arrived. subject is filled from the first certificate of the chain,
  // and code holds curl's result.
  long status = 0;
  std::string headers;
  std::string subject;
  CURLcode code = CURLE_OK;
};

// curl write and header callback. Returning size * n reports every byte consumed; any other value
// would make curl abort the transfer.
size_t Collect(char* p, size_t size, size_t n, void* into) {
  static_cast<std::string*>(into)->append(p, size * n);
  return size * n;
}

HTTPSResult Get(int port, const std::string& path, std::vector<std::string> headers) {
  HTTPSResult res;
  CURL* c = curl_easy_init();
  std::string url = "https://shp.localhost:" + std::to_string(port) + path;
  std::string resolve = "shp.localhost:" + std::to_string(port) + ":127.0.0.1";
  curl_slist* rs = curl_slist_append(nullptr, resolve.c_str());
  curl_slist* hs = nullptr;
  for (auto& h : headers) hs = curl_slist_append(hs, h.c_str());
  std::string body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_RESOLVE, rs);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &res.headers);
  res.code = curl_easy_perform(c);
  // The response code stays 0 when the transfer failed before any response.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.status);
  curl_certinfo* ci = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CERTINFO, &ci) == CURLE_OK && ci && ci->num_of_certs > 0) {
    // certinfo[0] is the first certificate the server sent. substr(8) drops the "Subject:" prefix,
    // leaving the leading space the test's find tolerates.
    for (curl_slist* s = ci->certinfo[0]; s; s = s->next) {
      std::string line = s->data;
      if (line.starts_with("Subject:")) res.subject = line.substr(8);
    }
  }
  curl_slist_free_all(rs);
  curl_slist_free_all(hs);
  curl_easy_cleanup(c);
  return res;
}

// A plain TCP connection that sends bytes that are not TLS; the server logs a handshake error.
void NotTLS(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // If connect fails the socket is simply closed.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const char junk[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    (void)::write(fd, junk, sizeof junk - 1);
    char buf[256];
    // Reads until the server closes the connection, so the call returns only after the server has
    // finished with the failed handshake.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }
  ::close(fd);
}

int ListeningPort(const std::string& line) {
  std::smatch m;
  // Returns 0 unless the whole line matches. For example, "Listening on port 8443" gives 8443.
  if (!std::regex_match(line, m, std::regex("Listening on port (\\d+)"))) return 0;
  return std::stoi(m[1]);
}

// Each test gets its own temporary directory, named after the pid and the test, and a fresh fake
// backend that API_URL points at.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("streamhop-e2e-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left behind by an earlier run with the same pid and test name.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Waits for two lines of standard output and reads the listening port from the second. port_
  // stays 0 when that fails, which is why the tests assert port_ > 0.
  std::unique_ptr<Process> Start(std::vector<std::string> args) {
    auto env = BaseEnv();
    env.push_back("API_URL=http://api.localhost:" + std::to_string(backend_.Port()));
    auto p = std::make_unique<Process>(std::move(args), env);
    auto lines = p->OutLines(2, 60s);  // a sanitized binary starts slowly on a busy machine
    EXPECT_GE(lines.size(), 2u) << p->Out() << p->Err();
    if (lines.size() >= 2) port_ = ListeningPort(lines[1]);
    return p;
  }

  std::filesystem::path dir_;
  streamhop::fetcher::testing::TestServer backend_;
  int port_ = 0;
};

TEST_F(ServiceTest, ServesHTTPSUploadsLogsAndStopsCleanly) {
  std::string logFile = (dir_ / "service.log").string();
  auto p = Start({"-log-file", logFile});
  // Start has already waited for these two lines, so this returns at once.
  auto lines = p->OutLines(2, 1s);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("time=\\S+ level=INFO msg=\"derived SHP domain\" pid=" +
                                                    std::to_string(p->Pid()) + " domain=shp\\.localhost")))
      << lines[0];
  ASSERT_GT(port_, 0) << lines[1];

  // The fresh certificate names the local domain; every answer carries the CORS headers; the
  // request leaves the client's credentials with the service.
  auto r = Get(port_, "/nothing-here",
               {"Origin: https://desk.example", "Cookie: session=s1; JWT=e30.e30.sig", "User-Agent: e2e-agent/1"});
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(r.subject.find("CN = shp.localhost"), std::string::npos) << r.subject;
  EXPECT_NE(r.headers.find("Access-Control-Allow-Origin: https://desk.example"), std::string::npos) << r.headers;

  // Fifty failed handshakes make fifty Error records: enough for an upload batch at once.
  for (int i = 0; i < 50; ++i) NotTLS(port_);
  // Only the first request to the backend is checked: the upload triggered by the burst of
  // handshake errors.
  ASSERT_TRUE(backend_.WaitForRequests(1, 10s)) << p->Out();
  auto reqs = backend_.Requests();
  const auto& up = reqs[0];
  EXPECT_EQ(up.method, "POST");
  EXPECT_EQ(up.path, "/log");
  ASSERT_NE(up.Get("X-Orvane-Trace"), nullptr);
  // The trace header must be exactly ten lowercase letters or digits.
  EXPECT_TRUE(std::regex_match(*up.Get("X-Orvane-Trace"), std::regex("[0-9a-z]{10}")));
  ASSERT_NE(up.Get("Cookie"), nullptr);
  // The JWT cookie from the client's earlier HTTPS request must be forwarded with the upload.
  EXPECT_NE(up.Get("Cookie")->find("JWT=e30.e30.sig"), std::string::npos);
  ASSERT_NE(up.Get("Origin"), nullptr);
  EXPECT_EQ(*up.Get("Origin"), "https://desk.example");
  ASSERT_NE(up.Get("User-Agent"), nullptr);
  EXPECT_EQ(*up.Get("User-Agent"), "e2e-agent/1");

  // The body is a JSON array of log rows; the first row is expected to be the first start-up
  // record. It must carry both "PID" and "pid".
  Json rows = Json::parse(up.body);
  ASSERT_TRUE(rows.is_array());
  ASSERT_GE(rows.size(), 50u);
  const Json& first = rows[0];
  EXPECT_EQ(first["Message"], "derived SHP domain");
  EXPECT_EQ(first["Level"], "INFO");
  EXPECT_EQ(first["Source"], "streamhop");
  EXPECT_EQ(first["PID"], p->Pid());
  EXPECT_EQ(first["pid"], p->Pid());
  EXPECT_EQ(first["domain"], "shp.localhost");
  EXPECT_TRUE(std::regex_match(first["Timestamp"].get<std::string>(),
                               std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)")))
      << first["Timestamp"];
  // Counts the handshake rows and checks that the uploader's own message is never part of a batch.
  int handshakes = 0;
  for (const auto& row : rows) {
    EXPECT_NE(row["Message"], "Uploading logs to cast-well API") << "the uploader's own lines stay local";
    if (row["Message"].get<std::string>().starts_with("http: TLS handshake error")) {
      ++handshakes;
      EXPECT_EQ(row["Level"], "ERROR");
    }
  }
  // Other start-up lines may share the batch on a busy machine; the log file below has them all.
  EXPECT_GE(handshakes, 1);
  // The uploader's line still appears on standard output.
  EXPECT_NE(p->Out().find("msg=\"Uploading logs to cast-well API\""), std::string::npos);

  // SIGTERM with no request in flight must end with status 0 and nothing on standard error.
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(10s), 0) << p->Err();
  EXPECT_EQ(p->Err(), "");

  // The log file: owner-only, one JSON object per line, "time", "level", "msg" first.
  struct stat st {};
  ASSERT_EQ(::stat(logFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(logFile);
  std::vector<Json> records;
  // Json::parse throws on a line that is not JSON, which fails the test.
  for (std::string line; std::getline(in, line);) records.push_back(Json::parse(line));
  ASSERT_GE(records.size(), 3u);
  std::vector<std::string> keys;
  // Json is ordered_json, which keeps keys in file order; that is what makes this key-order check
  // meaningful.
  for (const auto& [k, v] : records[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "pid", "domain"}));
  EXPECT_EQ(records[0]["msg"], "derived SHP domain");
  int logged = 0;
  for (const auto& rec : records)
    if (rec["msg"].get<std::string>().starts_with("http: TLS handshake error")) ++logged;
  // The file must hold exactly 50 handshake errors, even though the upload batch only needs to
  // contain one.
  EXPECT_EQ(logged, 50) << "every failed handshake is logged";
  EXPECT_EQ(records[1]["msg"], "server started");
  EXPECT_EQ(records[1]["port"], port_);
  EXPECT_EQ(records[1]["url"], "https://shp.localhost:" + std::to_string(port_) + "/");
}

// Sends 60 failed handshakes, more than the 50 that caused an upload above. SIGINT must also end
// with status 0, and the backend must see no request at all.
TEST_F(ServiceTest, LogUploadOffSendsNothing) {
  auto p = Start({"-disable-log-upload"});
  ASSERT_GT(port_, 0);
  auto r = Get(port_, "/x", {"Origin: https://desk.example", "Cookie: JWT=e30.e30.sig"});
  EXPECT_EQ(r.code, CURLE_OK);
  for (int i = 0; i < 60; ++i) NotTLS(port_);
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(10s), 0) << p->Err();
  EXPECT_EQ(backend_.RequestCount(), 0u);
}

// A request whose body never arrives keeps the graceful shutdown from finishing; a second
// signal does not end the process sooner. Waits out the real 5 s shutdown deadline.
TEST_F(ServiceTest, RequestOutlastingTheShutdownDeadlineEndsWithStatusOne) {
  auto p = Start({"-disable-log-upload"});
  ASSERT_GT(port_, 0);

  // Shared between the test and the curl thread through CURLOPT_READDATA.
  struct Slow {
    std::atomic<bool> release{false};
    std::atomic<bool> asked{false};  // curl wants the body: the head is on the wire
  } slowState;
  std::atomic<bool>& release = slowState.release;
  std::thread slow([&] {
    CURL* c = curl_easy_init();
    std::string url = "https://shp.localhost:" + std::to_string(port_) + "/upload";
    std::string resolve = "shp.localhost:" + std::to_string(port_) + ":127.0.0.1";
    curl_slist* rs = curl_slist_append(nullptr, resolve.c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_RESOLVE, rs);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // Declares a 1000-byte body that the read callback never supplies, so the request head goes
    // out and the body stays pending.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 1000L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_READDATA, &slowState);
    curl_easy_setopt(
        c, CURLOPT_READFUNCTION, +[](char*, size_t, size_t, void* arg) -> size_t {
          auto* st = static_cast<Slow*>(arg);
          st->asked = true;
          while (!st->release.load()) std::this_thread::sleep_for(10ms);
          return CURL_READFUNC_ABORT;
        });
    curl_easy_perform(c);
    curl_slist_free_all(rs);
    curl_easy_cleanup(c);
  });
  // Headers sent, body pending; a loaded machine may take a while to get there.
  for (int i = 0; i < 3000 && !slowState.asked; ++i) std::this_thread::sleep_for(10ms);
  // release must be set before the join; otherwise the thread stays blocked in the callback and
  // the join never returns.
  if (!slowState.asked) {
    release = true;
    slow.join();
    FAIL() << "the slow request never sent its head";
  }
  std::this_thread::sleep_for(300ms);  // the server has read the head

  // The timing starts just before the first SIGTERM. The second SIGTERM, 300 ms later, must not
  // shorten the shutdown.
  auto begin = std::chrono::steady_clock::now();
  p->Signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  p->Signal(SIGTERM);
  int status = p->Wait(20s);
  auto took = std::chrono::steady_clock::now() - begin;
  // The request is released only after the process has ended, so it stays open through the whole
  // shutdown.
  release = true;
  slow.join();

  EXPECT_EQ(status, 1);
  EXPECT_EQ(p->Err(), "context deadline exceeded\n");
  // The lower bound of 4500 ms leaves some slack below the 5 s shutdown deadline.
  EXPECT_GE(took, 4500ms);
  std::string out = p->Out();
  auto shutdownFailed = out.find("msg=\"server shutdown failed\"");
  auto serverFailed = out.find("msg=\"server failed\"");
  EXPECT_NE(shutdownFailed, std::string::npos) << out;
  EXPECT_NE(serverFailed, std::string::npos) << out;
  // The failed shutdown must be logged before the final "server failed" record.
  EXPECT_LT(shutdownFailed, serverFailed);
}

}  // namespace
