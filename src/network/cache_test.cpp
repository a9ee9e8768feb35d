/*
 * Checks the JSON form of Interface and IP, then tests FileCachePersistence twice over. Against
 * MemFileStore, its operation log, stored permissions and failure switches show the exact
 * write-then-rename sequence and the error texts. Against real files in a fresh temporary
 * directory, the tests check the owner-only mode and the reuse of a stale .tmp. They also check
 * that planted links, FIFOs and directories are refused. Each case builds its own store or
 * directory, so no state carries between cases.
 */
#include "network/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "network/testing/fakes.h"

namespace streamhop::network {
namespace {

namespace fs = std::filesystem;
using testing::MemFileStore;

// Every field is set, and LastChecked carries nanoseconds, so a round trip shows that nothing is
// lost.
Interface sample() {
  Interface i;
  i.ID = "eth0";
  i.UploadEnabled = true;
  i.Name = "Ethernet";
  i.LocalIP = *IP::Parse("10.200.1.2");
  i.PublicIP = *IP::Parse("203.0.113.9");
  i.Type = "ethernet";
  i.Status = InterfaceStatusConnected;
  i.LastChecked = base::Time::FromUnixNanos(1700000000123456789);
  return i;
}

std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class TempDir {
 public:
  TempDir() {
    // The process id and a per-process counter keep the directories of concurrent test processes
    // and of successive TempDirs apart. remove_all clears anything an earlier run left under the
    // same name.
    path_ =
        fs::temp_directory_path() / ("netmon-cache-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& n) const { return path_ / n; }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
    // Sorted so tests can compare against a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

TEST(InterfaceJSONTest, KeysAddressesAndTimes) {
  auto j = base::json::Marshal(sample());
  ASSERT_TRUE(j);
  // Fields appear in declaration order, Status is written as a number, and LastChecked is written
  // in RFC 3339 form with nanoseconds.
  EXPECT_EQ(*j,
            R"({"ID":"eth0","UploadEnabled":true,"DownloadEnabled":false,"Name":"Ethernet","LocalIP":"10.200.1.2",)"
            R"("PublicIP":"203.0.113.9","Type":"ethernet","Status":1,"LastChecked":"2023-11-14T22:13:20.123456789Z"})");
  Interface fresh;
  fresh.ID = "wlan0";
  // A default Interface writes empty strings for unset addresses and the zero time, and both read
  // back as zero values.
  EXPECT_EQ(*base::json::Marshal(fresh),
            R"({"ID":"wlan0","UploadEnabled":false,"DownloadEnabled":false,"Name":"","LocalIP":"","PublicIP":"",)"
            R"("Type":"","Status":0,"LastChecked":"0001-01-01T00:00:00Z"})");
  auto back = base::json::Unmarshal<Interface>(*j);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(interfacesEqual(*back, sample()));
  auto zero = base::json::Unmarshal<Interface>(*base::json::Marshal(fresh));
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->LastChecked.IsZero());
  EXPECT_FALSE(zero->PublicIP.IsValid());
  // Another zone offset, the same instant.
  auto offset = base::json::Unmarshal<Interface>(R"({"LastChecked":"2023-11-15T00:13:20.123456789+02:00"})");
  ASSERT_TRUE(offset);
  EXPECT_EQ(offset->LastChecked, sample().LastChecked);
  EXPECT_EQ(LoopbackInterface.ID, "loopback");
  EXPECT_EQ(LoopbackInterface.LocalIP.String(), "127.0.0.1");
  EXPECT_EQ(LoopbackInterface.Status, InterfaceStatusUnknown);
}

TEST(InterfaceJSONTest, AddressRule) {
  IP none, v4 = *IP::Parse("10.0.0.1"), mapped = *IP::Parse("::ffff:10.0.0.1"), other = *IP::Parse("10.0.0.2");
  EXPECT_TRUE(none == IP());
  EXPECT_FALSE(none == v4);
  // An IPv4-mapped IPv6 address compares equal to its IPv4 form.
  EXPECT_TRUE(v4 == mapped);
  EXPECT_FALSE(v4 == other);
  // Parse rejects out-of-range octets, names, brackets, ports and leading spaces.
  for (const char* bad : {"10.0.0.999", "eth0", "[::1]", "10.0.0.1:80", " 10.0.0.1"})
    EXPECT_FALSE(IP::Parse(bad)) << bad;
}

TEST(FileCachePersistenceTest, SaveGoesThroughTmpThenRename) {
  auto store = std::make_shared<MemFileStore>();
  FileCachePersistence p("dir/network_cache.json", store);
  Cache c;
  c.interfaces["eth0"] = sample();
  ASSERT_TRUE(p.Save("key-1", c));
  // Save makes exactly one write and one rename: the cache path is never written directly, and
  // nothing is removed on success.
  EXPECT_EQ(store->Ops(), (std::vector<std::string>{"write dir/network_cache.json.tmp",
                                                    "rename dir/network_cache.json.tmp dir/network_cache.json"}));
  auto f = store->Get("dir/network_cache.json");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->perm, 0600u);
  EXPECT_EQ(f->data, R"({"cacheKey":"key-1","interfaces":{"eth0":)" + *base::json::Marshal(sample()) + "}}");
  // Only the cache file remains, because the .tmp was renamed away.
  EXPECT_EQ(store->Files().size(), 1u);

  ASSERT_TRUE(p.Save("key-1", Cache{}));
  // An empty table is written as an empty object, not as null and not omitted.
  EXPECT_EQ(store->Get("dir/network_cache.json")->data, R"({"cacheKey":"key-1","interfaces":{}})");

  auto loaded = p.Load("key-1");
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->interfaces.empty());
}

TEST(FileCachePersistenceTest, FailedWriteOrRename) {
  auto store = std::make_shared<MemFileStore>();
  FileCachePersistence p("network_cache.json", store);
  store->renameFails_ = true;
  auto st = p.Save("k", Cache{});
  ASSERT_FALSE(st);
  // The text comes from MemFileStore's injected failure, and Save passes the rename error through
  // unchanged.
  EXPECT_EQ(st.error().Message(), "rename network_cache.json.tmp network_cache.json: permission denied");
  // Removing the .tmp after the failed rename leaves the store empty.
  EXPECT_TRUE(store->Files().empty()) << "no .tmp left behind";

  store->renameFails_ = false;
  store->writeFails_ = true;
  st = p.Save("k", Cache{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open network_cache.json.tmp: no space left on device");
  // The write was the last operation, so no rename follows a failed write.
  EXPECT_EQ(store->Ops().back(), "write network_cache.json.tmp");
}

TEST(FileCachePersistenceTest, LoadOutcomes) {
  const std::string ok = *base::json::Marshal(sample());
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: missing
    std::string want;                 // "" for success
    // The expected interface count, used only for successful cases.
    size_t count = 0;
  } cases[] = {
      {"missing", std::nullopt, "cache not found"},
      {"match", R"({"cacheKey":"Key-1","interfaces":{"eth0":)" + ok + "}}", "", 1},
      {"no map", R"({"cacheKey":"Key-1"})", "", 0},
      {"null map", R"({"cacheKey":"Key-1","interfaces":null})", "", 0},
      {"unknown keys ignored", R"({"cacheKey":"Key-1","extra":[1,2],"interfaces":{}})", "", 0},
      {"letter case of the key", R"({"cacheKey":"key-1","interfaces":{}})", "cache key mismatch"},
      {"other key", R"({"cacheKey":"Key-2","interfaces":{"eth0":)" + ok + "}}", "cache key mismatch"},
      {"no key", R"({"interfaces":{}})", "cache key mismatch"},
      {"empty file", "", "cache is corrupted"},
      {"not JSON", "{\"cacheKey\":\"Key-1\",", "cache is corrupted"},
      {"array", "[]", "cache is corrupted"},
      {"null", "null", "cache is corrupted"},
      {"key not text", R"({"cacheKey":7})", "cache is corrupted"},
      {"map not an object", R"({"cacheKey":"Key-1","interfaces":[]})", "cache is corrupted"},
      {"bad address", R"({"cacheKey":"Key-1","interfaces":{"eth0":{"LocalIP":"10.0.0.999"}}})", "cache is corrupted"},
      {"bad time", R"({"cacheKey":"Key-1","interfaces":{"eth0":{"LastChecked":"yesterday"}}})", "cache is corrupted"},
      {"bad status", R"({"cacheKey":"Key-1","interfaces":{"eth0":{"Status":1.5}}})", "cache is corrupted"},
      {"binary", std::string("\x00\xff\xfe", 3), "cache is corrupted"},
  };
  // Each case gets a fresh store under the same path and is loaded with the key "Key-1".
  for (const auto& c : cases) {
    auto store = std::make_shared<MemFileStore>();
    // Without Put the file is missing, and Load must report cache not found.
    if (c.file) store->Put("c.json", *c.file);
    FileCachePersistence p("c.json", store);
    auto r = p.Load("Key-1");
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().Message();
      EXPECT_EQ(r->interfaces.size(), c.count) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().Message(), c.want) << c.what;
    }
  }
  auto store = std::make_shared<MemFileStore>();
  store->readFails_ = true;
  // A read failure other than a missing file passes through without being classified.
  auto r = FileCachePersistence("c.json", store).Load("k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read c.json: input/output error");
  EXPECT_FALSE(base::Is(r.error(), ErrCacheNotFound()) || base::Is(r.error(), ErrCacheCorrupt()));
}

TEST(FileCachePersistenceTest, RealFilesRoundTripWithOwnerOnlyMode) {
  TempDir dir;
  auto path = (dir / "network_cache.json").string();
  // With umask(0) the process mask cannot narrow the created mode. The mask is restored before any
  // assertion can return early.
  mode_t old = ::umask(0);
  auto p = NewFileCachePersistence(path);
  Cache c;
  c.interfaces["eth0"] = sample();
  auto st = p->Save("k", c);
  ::umask(old);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"network_cache.json"});
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto back = p->Load("k");
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->interfaces.count("eth0"), 1u);
  EXPECT_TRUE(interfacesEqual(back->interfaces["eth0"], sample()));

  // A stale, world-readable .tmp is reused only as a regular file of our own, ending 0600.
  std::ofstream(path + ".tmp") << "stale and longer than the new content ....................................";
  // The stale file is longer than the new content and open to everyone. Exact content after Save
  // shows the truncate, and the final mode shows the fchmod.
  fs::permissions(path + ".tmp", fs::perms::all);
  ASSERT_TRUE(p->Save("k", Cache{}));
  EXPECT_EQ(readAll(path), R"({"cacheKey":"k","interfaces":{}})");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A different key fails even though the file is intact.
  EXPECT_FALSE(p->Load("other"));
  EXPECT_EQ(p->Load("other").error().Message(), "cache key mismatch");
  // A path that was never written loads as cache not found, not as corrupt.
  EXPECT_EQ(NewFileCachePersistence((dir / "absent.json").string())->Load("k").error().Message(), "cache not found");
}

TEST(FileCachePersistenceTest, PlantedTmpFilesAreNeverWrittenThrough) {
  TempDir dir;
  auto path = (dir / "network_cache.json").string();
  // victim is the file a planted .tmp points at or shares an inode with. Its group-read bit means
  // any chmod to 0600 would show.
  auto victim = dir / "victim";
  auto p = NewFileCachePersistence(path);
  const std::string precious = "do not touch";

  struct Case {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"symbolic link", [&] { fs::create_symlink(victim, path + ".tmp"); }},
      {"dangling symbolic link", [&] { fs::create_symlink(dir / "created-by-follow", path + ".tmp"); }},
      {"hard link", [&] { fs::create_hard_link(victim, path + ".tmp"); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo((path + ".tmp").c_str(), 0600), 0); }},
      {"directory", [&] { fs::create_directory(path + ".tmp"); }},
  };
  // Each kind is planted at the .tmp path in turn. Save must fail and the victim must keep its
  // content and mode. No link target may be created, and the cache path must never appear, which
  // shows that the rename was never reached.
  for (const auto& c : cases) {
    // The victim is rewritten each round, so one case's changes cannot hide another's.
    std::ofstream(victim) << precious;
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    c.plant();
    auto st = p->Save("k", Cache{});
    EXPECT_FALSE(st) << c.what;
    EXPECT_EQ(readAll(victim), precious) << c.what;
    EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
        << c.what;
    EXPECT_FALSE(fs::exists(dir / "created-by-follow")) << c.what;
    EXPECT_FALSE(fs::exists(path)) << c.what;
    // The plant is removed so the next case starts with no .tmp.
    fs::remove_all(path + ".tmp");
  }

  // A symbolic link at the cache path itself is replaced, not followed.
  fs::create_symlink(victim, path);
  // Save succeeds here because the cache path is only ever the target of rename and is never
  // opened.
  ASSERT_TRUE(p->Save("k", Cache{}));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(readAll(victim), precious);
}

}  // namespace
}  // namespace streamhop::network
