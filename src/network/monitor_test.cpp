/*
 * Tests the network interface monitor and its helpers, using fakes for interface listing, STUN
 * lookups, the platform, file storage and the clock, so scans and refresh ages are deterministic.
 * Each monitor test builds a Fixture and sets what the fake system reports. It then calls
 * checkForChanges directly, or Start for the timed loop, and inspects Get, subscriber queues, the
 * persisted cache file and the captured log records. Subscription tests exercise the per-path
 * coalescing queue on its own. The last test compares the real system info provider with the
 * platform's own enumeration.
 */
#include "network/monitor.h"

#include <gtest/gtest.h>

#include <net/if.h>

#include <atomic>
#include <thread>

#include "base/testing/clock.h"
#include "base/testing/log.h"
#include "base/testing/wait.h"
#include "base/testing/data.h"
#include "network/testing/fakes.h"

namespace streamhop::network {
namespace {

using base::testing::CaptureHandler;
using base::testing::FindAttr;
using testing::A;
using testing::FakeInfoProvider;
using testing::FakePlatform;
using testing::FakeSTUNClient;
using testing::MemFileStore;
using testing::Up;
using namespace std::chrono_literals;

// Parses a literal address for expectations; the parse result is dereferenced unchecked, so only
// literals that parse may be passed.
IP ip(const std::string& s) { return *IP::Parse(s); }

// An Interface with only its ID set, for queue and cache tests where the other fields do not
// matter.
Interface named(const std::string& id) {
  Interface i;
  i.ID = id;
  return i;
}

// Wires one monitor to shared fakes. The fakes outlive a rebuild by Make, so a test can seed the
// file store or swap the platform and then call Make to build a fresh monitor that sees them. Logs
// are captured from trace level, so every message the tests look for is recorded.
struct Fixture {
  std::shared_ptr<CaptureHandler> logs = std::make_shared<CaptureHandler>(base::log::kTrace);
  std::shared_ptr<FakeInfoProvider> net = std::make_shared<FakeInfoProvider>();
  std::shared_ptr<FakeSTUNClient> stun = std::make_shared<FakeSTUNClient>();
  std::shared_ptr<FakePlatform> plat = std::make_shared<FakePlatform>("linux");
  std::shared_ptr<MemFileStore> files = std::make_shared<MemFileStore>();
  // Persistence over the in-memory store under "cache.json", the same file name that Saved reads
  // and the seeding tests write.
  std::shared_ptr<FileCachePersistence> cache = std::make_shared<FileCachePersistence>("cache.json", files);
  std::shared_ptr<base::testing::FakeClock> clock = base::testing::FakeClock::New();
  std::shared_ptr<InterfaceMonitor> m;

  // Builds the monitor at once, so a cache already in the store is loaded here; tests that seed
  // the store afterwards call Make again.
  explicit Fixture(std::string key = "key", std::vector<MonitorOption> more = {}) {
    Make(std::move(key), std::move(more));
  }
  void Make(std::string key = "key", std::vector<MonitorOption> more = {}) {
    // The fakes go first and the extra options after; the slow STUN test relies on its own
    // WithSTUNClient in more taking the place of the fake.
    std::vector<MonitorOption> opts{WithInfoProvider(net), WithSTUNClient(stun), WithPlatform(plat), WithClock(clock)};
    for (auto& o : more) opts.push_back(o);
    m = NewNetworkInterfaceMonitor(base::Background(), base::log::Logger(logs), cache, std::move(key), opts);
  }
  void Advance(base::Duration d) { clock->Advance(d); }

  // Looks the ID up in the monitor's current list. When it is absent, records a non-fatal failure
  // and returns a default Interface so the test can go on.
  Interface Entry(const std::string& id) {
    auto list = *m->Get();
    for (const auto& i : list)
      if (i.ID == id) return i;
    ADD_FAILURE() << "no entry " << id;
    return {};
  }
  // Takes everything queued without waiting, in the queue's order; returns an empty vector when
  // nothing is pending.
  std::vector<Interface> Drain(const SubscriberQueue& q) {
    std::vector<Interface> out;
    while (auto r = q->TryPop()) out.push_back(*r);
    return out;
  }
  // Matches the message exactly over all captured records, so counts include earlier steps; tests
  // that build a second monitor compare against a count taken first.
  std::vector<base::log::Record> Logged(const std::string& msg) {
    std::vector<base::log::Record> out;
    for (const auto& r : logs->Records())
      if (r.message == msg) out.push_back(r);
    return out;
  }
  // Returns nullopt only when the file does not exist. Otherwise it loads with key "key" and
  // dereferences the result, so the stored file must parse for that key.
  std::optional<Cache> Saved() {
    auto f = files->Get("cache.json");
    if (!f) return std::nullopt;
    return *cache->Load("key");
  }
  int Writes() {
    int n = 0;
    // rfind with position 0 is a prefix test, so only operations beginning with "write " are
    // counted.
    for (const auto& op : files->Ops()) n += op.rfind("write ", 0) == 0;
    return n;
  }
};

// The first scan of a new connected path queues exactly one record with both switches off, the
// public address from STUN and LastChecked at the fake wall time. A second scan with nothing
// changed queues nothing.
TEST(InterfaceMonitorTest, NewPathIsNotifiedOnceWithSwitchesOff) {
  Fixture f;
  // The fake STUN answer is keyed by the local address the lookup is made from.
  f.stun->Answer("10.200.1.2", ip("203.0.113.9"));
  f.net->Set({Up("eth0", {A("10.200.1.2")})});
  auto q = f.m->Subscribe();
  // Before any scan there is nothing to replay.
  EXPECT_EQ(q->Size(), 0u);

  f.m->checkForChanges();
  auto got = f.Drain(q);
  // Drain only uses TryPop, so the record was queued even though nobody was blocked in Pop.
  ASSERT_EQ(got.size(), 1u) << "a reader that was not waiting still gets it";
  const Interface& e = got[0];
  EXPECT_EQ(e.ID, "eth0");
  EXPECT_EQ(e.Status, InterfaceStatusConnected);
  EXPECT_FALSE(e.UploadEnabled);
  EXPECT_FALSE(e.DownloadEnabled);
  // With the "linux" fake platform, Name and Type come from the prefix fallback: "eth" gives
  // Ethernet.
  EXPECT_EQ(e.Name, "Ethernet");
  EXPECT_EQ(e.Type, "ethernet");
  EXPECT_EQ(e.LocalIP.String(), "10.200.1.2");
  EXPECT_EQ(e.PublicIP.String(), "203.0.113.9");
  EXPECT_EQ(e.LastChecked, f.clock->Wall());
  EXPECT_TRUE(interfacesEqual(f.Entry("eth0"), e));

  // The clock has not moved, so the public address is still fresh and no second lookup is made.
  f.m->checkForChanges();
  EXPECT_TRUE(f.Drain(q).empty());
  EXPECT_EQ(f.stun->Calls().size(), 1u) << "looked up again only after 30 s";

  auto changed = f.Logged("Network interface connection status changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].level, base::log::kInfo);
  auto* comp = FindAttr(changed[0], "component");
  ASSERT_TRUE(comp);
  EXPECT_EQ(comp->value.Text(), "NetworkInterfaceMonitor");
  EXPECT_EQ(FindAttr(changed[0], "sessionType")->value.Text(), "Network");
}

TEST(InterfaceMonitorTest, AddressSelection) {
  // The inner braces give the listed interface (name, index and two flags that the case labels
  // show as up and loopback), then its addresses, then whether the address query fails.
  struct Case {
    const char* what;
    FakeInfoProvider::Iface iface;
    std::string want;  // "" when the path must not be connected
  } cases[] = {
      {"first usable IPv4 wins",
       Up("eth0", {A("2001:db8::2"), A("fe80::1"), A("169.254.3.4"), A("127.0.0.2"), rtc::net::Addr(), A("10.1.2.3"),
                   A("10.9.9.9")}),
       "10.1.2.3"},
      {"IPv6 only", Up("eth0", {A("2001:db8::2"), A("fe80::1")}), ""},
      {"link-local only", Up("wlan0", {A("169.254.10.20")}), ""},
      {"no addresses", Up("usb0", {}), ""},
      {"down", {{"eth0", 2, false, false}, {A("10.1.2.3")}, false}, ""},
      {"loopback interface", {{"lo", 1, true, true}, {A("127.0.0.1")}, false}, ""},
      {"loopback flag on another name", {{"eth9", 1, true, true}, {A("10.1.2.3")}, false}, ""},
      {"addresses unavailable", {{"eth0", 2, true, false}, {A("10.1.2.3")}, true}, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.net->Set({c.iface});
    f.m->checkForChanges();
    auto list = *f.m->Get();
    // A path that never had a usable address gets no entry at all, not even a disconnected one.
    if (c.want.empty()) {
      EXPECT_TRUE(list.empty()) << c.what;
    } else {
      ASSERT_EQ(list.size(), 1u) << c.what;
      EXPECT_EQ(list[0].LocalIP.String(), c.want) << c.what;
    }
  }
  // A failing address query is logged as a warning carrying the error, and that interface is
  // skipped.
  Fixture f;
  f.net->Set({{{"eth0", 2, true, false}, {}, true}});
  f.m->checkForChanges();
  auto warned = f.Logged("Failed to get addresses for interface");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, base::log::kWarn);
  EXPECT_TRUE(FindAttr(warned[0], "error"));
}

// A path with its switches on disappears and is marked disconnected once, keeping its switches and
// last addresses. The change is saved. When it reappears with a new address, it reconnects with
// the same switches, and no entry is ever dropped.
TEST(InterfaceMonitorTest, PathLostAndBackKeepsSwitches) {
  Fixture f;
  f.net->Set({Up("eth0", {A("10.200.1.2")}), Up("wlan0", {A("10.200.2.2")})});
  f.m->checkForChanges();
  ASSERT_TRUE(f.m->SetState({{"wlan0", true, true}}));
  auto q = f.m->Subscribe();
  // Subscribing replays only wlan0; eth0 still has both switches off.
  ASSERT_EQ(f.Drain(q).size(), 1u);

  f.net->Set({Up("eth0", {A("10.200.1.2")})});
  f.m->checkForChanges();
  f.m->checkForChanges();  // notified once only
  auto lost = f.Drain(q);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].ID, "wlan0");
  EXPECT_EQ(lost[0].Status, InterfaceStatusDisconnected);
  EXPECT_TRUE(lost[0].UploadEnabled && lost[0].DownloadEnabled);
  EXPECT_EQ(lost[0].LocalIP.String(), "10.200.2.2") << "addresses stay";
  EXPECT_EQ(f.Saved()->interfaces.at("wlan0").Status, InterfaceStatusDisconnected);
  EXPECT_EQ(f.Logged("Network interface disconnected").size(), 1u);

  f.net->Set({Up("eth0", {A("10.200.1.2")}), Up("wlan0", {A("10.200.2.7")})});
  f.m->checkForChanges();
  auto back = f.Drain(q);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].Status, InterfaceStatusConnected);
  EXPECT_TRUE(back[0].UploadEnabled && back[0].DownloadEnabled);
  EXPECT_EQ(back[0].LocalIP.String(), "10.200.2.7");
  EXPECT_EQ(f.m->Get()->size(), 2u) << "entries are never removed";
}

// A listing error is logged at error level and leaves the previous state alone: eth0 is not marked
// disconnected and nothing is queued.
TEST(InterfaceMonitorTest, FailedListingChangesNothing) {
  Fixture f;
  f.net->Set({Up("eth0", {A("10.200.1.2")})});
  f.m->checkForChanges();
  auto q = f.m->Subscribe();
  f.net->SetListFails(true);
  f.m->checkForChanges();
  EXPECT_EQ(f.Entry("eth0").Status, InterfaceStatusConnected);
  EXPECT_TRUE(f.Drain(q).empty());
  auto err = f.Logged("failed to get network interfaces");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].level, base::log::kError);
}

TEST(InterfaceMonitorTest, SetStateNotifiesOnlyChanges) {
  Fixture f;
  f.net->Set({Up("eth0", {A("10.200.1.2")}), Up("wlan0", {A("10.200.2.2")})});
  f.m->checkForChanges();
  f.net->Set({Up("eth0", {A("10.200.1.2")})});
  f.m->checkForChanges();  // wlan0 disconnected
  auto q = f.m->Subscribe();
  // Baseline, so that only the writes made by SetState are counted.
  int writes = f.Writes();

  // eth0 already has both switches off from its first scan.
  ASSERT_TRUE(f.m->SetState({{"eth0", false, false}}));
  EXPECT_TRUE(f.Drain(q).empty()) << "repeating the switches is no change";
  EXPECT_EQ(f.Writes(), writes) << "and no save";

  // The unknown "nope" is warned about and skipped while the rest of the request is still applied
  // and the call succeeds. Records follow request order, so wlan0 comes before eth0.
  ASSERT_TRUE(f.m->SetState({{"nope", true, true}, {"wlan0", false, true}, {"eth0", true, false}}));
  auto got = f.Drain(q);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, "wlan0");
  EXPECT_EQ(got[0].Status, InterfaceStatusDisconnected) << "a disconnected path is notified with its status";
  EXPECT_TRUE(got[0].DownloadEnabled);
  EXPECT_EQ(got[1].ID, "eth0");
  EXPECT_TRUE(got[1].UploadEnabled);
  EXPECT_EQ(f.Writes(), writes + 1) << "one save for the whole request";
  EXPECT_TRUE(f.Saved()->interfaces.at("eth0").UploadEnabled);
  auto unknown = f.Logged("attempted to update unknown network interface");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].level, base::log::kWarn);
  EXPECT_EQ(FindAttr(unknown[0], "interfaceID")->value.Text(), "nope");
  EXPECT_EQ(f.Logged("Network interface upload/download was updated").size(), 2u);
}

// The stored map key is "eth0" but the entry's own ID is "wlan0". A SetState for "eth0" is treated
// as unknown, so the map key alone does not make an ID known, and the entry keeps its switches
// off.
TEST(InterfaceMonitorTest, HandEditedEntryUnderAnotherIdIsUnknown) {
  Fixture f;
  Interface odd;
  odd.ID = "wlan0";
  odd.Status = InterfaceStatusConnected;
  f.files->Put("cache.json", *MarshalCacheFile("key", Cache{{{"eth0", odd}}}));
  f.Make();
  ASSERT_TRUE(f.m->SetState({{"eth0", true, true}}));
  EXPECT_FALSE(f.m->Get()->at(0).UploadEnabled);
  EXPECT_EQ(f.Logged("attempted to update unknown network interface").size(), 1u);
}

// The STUN hook runs SetState while the lookup is in progress. When the lookup stores its new
// address afterwards, the switch change must still be there. The address change is saved and
// logged but not sent to subscribers.
TEST(InterfaceMonitorTest, SwitchChangeDuringLookupIsKept) {
  Fixture f;
  f.stun->Answer("10.200.1.2", ip("203.0.113.9"));
  f.net->Set({Up("eth0", {A("10.200.1.2")})});
  f.m->checkForChanges();
  auto q = f.m->Subscribe();
  // 31 s is past the 30 s age, so this scan looks the public address up again.
  f.Advance(31s);
  f.stun->Answer("10.200.1.2", ip("203.0.113.10"));
  f.stun->SetHook([&] { ASSERT_TRUE(f.m->SetState({{"eth0", true, false}})); });
  f.m->checkForChanges();
  f.stun->SetHook(nullptr);
  Interface e = f.Entry("eth0");
  EXPECT_TRUE(e.UploadEnabled) << "the lookup's store must not undo the PUT";
  EXPECT_EQ(e.PublicIP.String(), "203.0.113.10");
  auto got = f.Drain(q);
  ASSERT_EQ(got.size(), 1u) << "the switch change only; an address change is not sent";
  EXPECT_TRUE(got[0].UploadEnabled);
  // One record per lookup that gave a different address: the first discovery and the change from
  // .9 to .10.
  EXPECT_EQ(f.Logged("Network interface public IP changed").size(), 2u);
  EXPECT_EQ(f.Saved()->interfaces.at("eth0").PublicIP.String(), "203.0.113.10") << "address change saved";
}

// A public address is looked up again only once its age is strictly more than 30 s. A failed
// lookup keeps the old address but still stamps LastChecked, so the next try waits another full
// period. WithMaxCacheAge changes the limit.
TEST(InterfaceMonitorTest, PublicAddressRefreshAge) {
  Fixture f;
  f.stun->Answer("10.200.1.2", ip("203.0.113.9"));
  f.net->Set({Up("eth0", {A("10.200.1.2")})});
  f.m->checkForChanges();
  auto first = f.Entry("eth0").LastChecked;

  f.Advance(30s);
  f.m->checkForChanges();
  EXPECT_EQ(f.stun->Calls().size(), 1u) << "exactly 30 s is not more than 30 s";

  // 30 s + 1 ns is more than 30 s, so this scan performs the second lookup.
  f.Advance(1ns);
  f.stun->Answer("10.200.1.2", base::Fail("failed to discover public IP using STUN servers"));
  f.m->checkForChanges();
  ASSERT_EQ(f.stun->Calls().size(), 2u);
  Interface e = f.Entry("eth0");
  EXPECT_EQ(e.PublicIP.String(), "203.0.113.9") << "a failed lookup keeps the old address";
  // LastChecked is the time of the failed attempt, first + 30 s + 1 ns, not the time of the last
  // success.
  EXPECT_EQ(e.LastChecked, first.Add(30s + 1ns)) << "and is retried only after another 30 s";
  auto failed = f.Logged("Failed to get public IP for interface");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, base::log::kDebug);

  // Only 10 s have passed since the failed attempt, so no lookup is made.
  f.Advance(10s);
  f.m->checkForChanges();
  EXPECT_EQ(f.stun->Calls().size(), 2u);

  // With a 1 s limit, 1001 ms is already stale, so the second scan looks up again.
  Fixture g("key", {WithMaxCacheAge(1s)});
  g.net->Set({Up("eth0", {A("10.200.1.2")})});
  g.m->checkForChanges();
  g.Advance(1001ms);
  g.m->checkForChanges();
  EXPECT_EQ(g.stun->Calls().size(), 2u);
}

// The monitor hands the lookup a context whose deadline is 30 s after the call. The deadline is
// checked against the real steady clock, bracketed by the times taken before and after the scan.
TEST(InterfaceMonitorTest, LookupIsBoundedByTheMonitor) {
  // Records the deadline it was given and fails at once, so the scan does not wait.
  struct slowSTUN : STUNClient {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    base::Result<IP> GetPublicIP(const base::ContextPtr& ctx, const IP&) override {
      deadline = ctx->Deadline();
      return base::Fail("no");
    }
  };
  auto s = std::make_shared<slowSTUN>();
  Fixture f("key", {WithSTUNClient(s)});
  f.net->Set({Up("eth0", {A("10.200.1.2")})});
  auto before = std::chrono::steady_clock::now();
  f.m->checkForChanges();
  ASSERT_TRUE(s->deadline);
  EXPECT_GE(*s->deadline, before + 30s);
  EXPECT_LE(*s->deadline, std::chrono::steady_clock::now() + 30s);
}

// Subscribe replays only entries that are connected and have at least one switch on. eth0 (upload)
// and wlan0 (download) are sent; usb0 has both switches off, and eth1 is disconnected even though
// its switches are on.
TEST(InterfaceMonitorTest, SubscribeReplaysConnectedPathsWithASwitchOn) {
  Fixture f;
  f.net->Set({Up("eth0", {A("10.200.1.2")}), Up("wlan0", {A("10.200.2.2")}), Up("usb0", {A("10.200.3.2")}),
              Up("eth1", {A("10.200.4.2")})});
  f.m->checkForChanges();
  ASSERT_TRUE(f.m->SetState({{"eth0", true, false}, {"wlan0", false, true}, {"eth1", true, true}}));
  f.net->Set({Up("eth0", {A("10.200.1.2")}), Up("wlan0", {A("10.200.2.2")}), Up("usb0", {A("10.200.3.2")})});
  f.m->checkForChanges();  // eth1 lost with its switches on

  auto q = f.m->Subscribe();
  EXPECT_EQ(q->Size(), 2u);
  auto got = f.Drain(q);
  ASSERT_EQ(got.size(), 2u);
  std::set<std::string> ids{got[0].ID, got[1].ID};
  EXPECT_EQ(ids, (std::set<std::string>{"eth0", "wlan0"}));
  auto sending = f.Logged("Sending initial network interface states");
  ASSERT_EQ(sending.size(), 1u);
  EXPECT_EQ(FindAttr(sending[0], "count")->value.Text(), "2");
  // Logged for each of the four entries the replay looks at, whether or not it is sent.
  EXPECT_EQ(f.Logged("Found cached interface").size(), 4u);
}

// Several changes at once, more than a reader has taken: every path still ends at its latest
// state, and repeated changes of one path wait as a single record.
TEST(InterfaceMonitorTest, SlowSubscriberEndsWithEveryPathsLatestState) {
  Fixture f;
  f.net->Set({Up("eth0", {A("10.200.1.2")}), Up("wlan0", {A("10.200.2.2")}), Up("usb0", {A("10.200.3.2")})});
  f.m->checkForChanges();
  ASSERT_TRUE(f.m->SetState({{"eth0", true, true}, {"wlan0", true, true}}));
  auto q = f.m->Subscribe();
  // The replay of eth0 and wlan0 is pending before the later changes arrive.
  ASSERT_EQ(q->Size(), 2u);

  // eth0 goes off/off, then on/off, and wlan0 and usb0 change too. Each change replaces that
  // path's pending record, so the queue ends with one record each for eth0, wlan0 and usb0.
  ASSERT_TRUE(f.m->SetState({{"eth0", false, false}, {"wlan0", true, false}, {"usb0", true, true}}));
  ASSERT_TRUE(f.m->SetState({{"eth0", true, false}}));
  f.net->Set({Up("eth0", {A("10.200.1.2")})});
  f.m->checkForChanges();  // wlan0 and usb0 lost

  std::map<std::string, Interface> latest;
  for (const auto& r : f.Drain(q)) latest[r.ID] = r;
  ASSERT_EQ(latest.size(), 3u);
  EXPECT_TRUE(latest["eth0"].UploadEnabled);
  EXPECT_FALSE(latest["eth0"].DownloadEnabled);
  EXPECT_EQ(latest["eth0"].Status, InterfaceStatusConnected);
  EXPECT_TRUE(latest["wlan0"].UploadEnabled);
  EXPECT_FALSE(latest["wlan0"].DownloadEnabled);
  EXPECT_EQ(latest["wlan0"].Status, InterfaceStatusDisconnected);
  EXPECT_EQ(latest["usb0"].Status, InterfaceStatusDisconnected);
  EXPECT_TRUE(latest["usb0"].UploadEnabled);
  // Every queued record equals the monitor's current entry, so no stale state is left for the
  // reader.
  for (const auto& [id, rec] : latest) EXPECT_TRUE(interfacesEqual(rec, f.Entry(id))) << id;
}

// Offering an ID that is already pending replaces that record in place and keeps its first
// position, so a, now with status 2, still comes before b.
TEST(SubscriptionTest, CoalescesPerPathInArrivalOrder) {
  Subscription s;
  Interface a = named("a"), b = named("b");
  a.Status = 1;
  ASSERT_TRUE(s.Offer(a));
  ASSERT_TRUE(s.Offer(b));
  a.Status = 2;
  ASSERT_TRUE(s.Offer(a));
  EXPECT_EQ(s.Size(), 2u);
  auto first = s.Pop(base::Background(), 1s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ID, "a");
  EXPECT_EQ(first->Status, 2);
  EXPECT_EQ(s.TryPop()->ID, "b");
  EXPECT_FALSE(s.TryPop());
  // Nothing is pending, so the 20 ms wait ends with DeadlineExceeded.
  auto none = s.Pop(base::Background(), 20ms);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), base::DeadlineExceeded()));

  // An offer made 30 ms later from another thread wakes a Pop that would otherwise wait up to 5 s.
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    s.Offer(b);
  });
  auto woke = s.Pop(base::Background(), 5s);
  t.join();
  ASSERT_TRUE(woke);
  EXPECT_EQ(woke->ID, "b");

  s.Offer(a);
  s.Close();
  // After Close, offers are refused, but what was already pending can still be read; after that,
  // Pop reports Closed.
  EXPECT_FALSE(s.Offer(b));
  EXPECT_TRUE(s.Pop(base::Background()).has_value()) << "what was pending is still read";
  auto closed = s.Pop(base::Background());
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), base::Closed()));

  // Pop with no timeout returns only because the context is cancelled, which gives Canceled.
  Subscription w;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread c([c = cancel] {
    std::this_thread::sleep_for(30ms);
    c();
  });
  auto cancelled = w.Pop(ctx);
  c.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::Canceled()));
}

// Unsubscribe closes a queue at once. Ending the loop closes the remaining queues, which still
// hold their replayed record. Unsubscribing a queue that is already closed, or one that was never
// registered, has no effect. Subscribing after the end returns a queue that is already closed but
// still carries the replay.
TEST(InterfaceMonitorTest, EndClosesEveryQueueOnce) {
  Fixture f("key", {WithCheckInterval(10ms)});
  f.net->Set({Up("eth0", {A("10.200.1.2")})});
  f.m->checkForChanges();
  ASSERT_TRUE(f.m->SetState({{"eth0", true, false}}));
  auto q1 = f.m->Subscribe();
  auto q2 = f.m->Subscribe();
  f.m->Unsubscribe(q2);
  EXPECT_TRUE(q2->IsClosed());
  f.m->Start();
  f.m->Cancel();
  f.m->Wait();
  // Polls for up to 200 × 5 ms rather than assuming the queue is already closed when Wait returns.
  for (int i = 0; i < 200 && !q1->IsClosed(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(q1->IsClosed());
  EXPECT_TRUE(q1->Pop(base::Background(), 1s).has_value()) << "the replayed record is still there";
  EXPECT_FALSE(q1->Pop(base::Background(), 1s).has_value());
  f.m->Unsubscribe(q1);  // does nothing
  f.m->Unsubscribe(std::make_shared<Subscription>());

  auto late = f.m->Subscribe();
  EXPECT_TRUE(late->IsClosed()) << "nothing would ever close it";
  EXPECT_EQ(late->Size(), 1u);
}

TEST(InterfaceMonitorTest, ScansEveryPeriodAfterStart) {
  // This first monitor is replaced by Make with a counting provider that lists nothing, so each
  // scan only bumps the counter.
  Fixture f("key", {WithCheckInterval(50ms)});
  struct countingInfo : InfoProvider {
    std::atomic<int> lists{0};
    base::Result<std::vector<InterfaceAddress>> GetInterfaceAddresses(const SystemInterface&) override {
      return std::vector<InterfaceAddress>{};
    }
    base::Result<std::vector<SystemInterface>> ListInterfaces() override {
      lists++;
      return std::vector<SystemInterface>{};
    }
  };
  auto info = std::make_shared<countingInfo>();
  f.Make("key", {WithCheckInterval(50ms), WithInfoProvider(info)});
  const auto started = f.clock->Now();
  f.m->Start();
  for (int scan = 1; scan <= 3; scan++) {
    // The wait for this scan is armed once the one before has run.
    ASSERT_TRUE(f.clock->WaitArmed(started + scan * 50ms)) << scan;
    EXPECT_EQ(info->lists.load(), scan - 1) << "no scan before its period is over";
    f.clock->Advance(50ms);
    // The scan runs concurrently after the clock moves, so its count is polled.
    ASSERT_TRUE(base::testing::WaitUntil([&] { return info->lists.load() == scan; })) << scan;
  }
  f.m->Cancel();
  f.m->Wait();
  // Moving the clock by several periods after Wait starts no scan.
  f.clock->Advance(1s);
  EXPECT_EQ(info->lists.load(), 3) << "no scan after the end";
}

// Stored entries are loaded when the monitor is built, and both are replayed because they were
// stored connected with a switch on. The first scan sees only eth0. It keeps the cached public
// address and switch, fills in Name from the platform, and marks wlan0 disconnected.
TEST(InterfaceMonitorTest, CacheLoadedAtCreationAndRefreshedByTheFirstScan) {
  Fixture f;
  Interface eth, wlan;
  eth.ID = "eth0";
  eth.UploadEnabled = true;
  eth.Status = InterfaceStatusConnected;
  eth.LocalIP = ip("10.200.1.2");
  eth.PublicIP = ip("198.51.100.4");
  // Checked 5 s before the fake wall time, well inside the 30 s age.
  eth.LastChecked = f.clock->Wall().Add(-5s);
  // wlan0 copies every eth0 field, including UploadEnabled, before its own ID, download switch and
  // address are set.
  wlan = eth;
  wlan.ID = "wlan0";
  wlan.DownloadEnabled = true;
  wlan.LocalIP = ip("10.200.2.2");
  f.files->Put("cache.json", *MarshalCacheFile("key", Cache{{{"eth0", eth}, {"wlan0", wlan}}}));
  f.Make();
  auto loaded = f.Logged("Loaded cached network state");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(FindAttr(loaded[0], "interfaceCount")->value.Text(), "2");

  EXPECT_EQ(f.m->Get()->size(), 2u);
  auto q = f.m->Subscribe();
  EXPECT_EQ(q->Size(), 2u) << "stored as connected with a switch on";
  f.Drain(q);

  f.net->Set({Up("eth0", {A("10.200.1.2")})});
  f.m->checkForChanges();
  EXPECT_TRUE(f.stun->Calls().empty()) << "stored LastChecked is only 5 s old";
  Interface e = f.Entry("eth0");
  EXPECT_EQ(e.PublicIP.String(), "198.51.100.4");
  EXPECT_TRUE(e.UploadEnabled);
  EXPECT_EQ(e.Name, "Ethernet");
  auto got = f.Drain(q);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, "wlan0");
  EXPECT_EQ(got[0].Status, InterfaceStatusDisconnected);
  EXPECT_EQ(f.Saved()->interfaces.at("eth0").Name, "Ethernet");
}

// Each bad cache leaves the monitor empty and logs one message at the case's level with a cacheKey
// attribute. The first save then replaces the file. "other key" differs from "key" only in case,
// and "corrupt" holds an address that does not parse.
TEST(InterfaceMonitorTest, CacheLoadFailuresStartEmpty) {
  struct Case {
    const char* what;
    std::optional<std::string> file;
    bool readFails;
    std::string msg;
    int level;
  } cases[] = {
      {"missing", std::nullopt, false, "No network interface cache found", base::log::kDebug},
      {"other key", R"({"cacheKey":"KEY","interfaces":{"eth0":{"ID":"eth0"}}})", false,
       "Skipping cache with mismatched cache key", base::log::kInfo},
      {"corrupt", R"({"cacheKey":"key","interfaces":{"eth0":{"LocalIP":"x"}}})", false,
       "Cached network state is corrupted; starting fresh", base::log::kWarn},
      {"unreadable", std::nullopt, true, "Failed to load network cache", base::log::kWarn},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.file) f.files->Put("cache.json", *c.file);
    f.files->readFails_ = c.readFails;
    // The Fixture constructor already loaded the same store once, so only the record added by Make
    // is counted.
    size_t before = f.Logged(c.msg).size();
    f.Make();
    EXPECT_TRUE(f.m->Get()->empty()) << c.what;
    auto logged = f.Logged(c.msg);
    ASSERT_EQ(logged.size(), before + 1) << c.what;
    EXPECT_EQ(logged.back().level, c.level) << c.what;
    EXPECT_EQ(FindAttr(logged.back(), "cacheKey")->value.Text(), "key") << c.what;
    // Reset so that the save and Saved can use the store.
    f.files->readFails_ = false;

    // The first save replaces whatever was there.
    f.net->Set({Up("eth0", {A("10.200.1.2")})});
    f.m->checkForChanges();
    auto saved = f.Saved();
    ASSERT_TRUE(saved) << c.what;
    EXPECT_EQ(saved->interfaces.size(), 1u) << c.what;
  }
}

// With an empty key, the monitor neither reads nor writes the store, even when a file saved under
// the empty key exists: no operations are logged and the bytes stay the same. A monitor with no
// persistence and the default logger still tracks interfaces.
TEST(InterfaceMonitorTest, EmptyKeyNeverTouchesTheCache) {
  Fixture f("");
  f.files->Put("cache.json", *MarshalCacheFile("", Cache{{{"eth0", named("eth0")}}}));
  f.Make("");
  f.net->Set({Up("eth0", {A("10.200.1.2")})});
  f.m->checkForChanges();
  ASSERT_TRUE(f.m->SetState({{"eth0", true, true}}));
  EXPECT_TRUE(f.files->Ops().empty());
  EXPECT_EQ(f.files->Get("cache.json")->data, *MarshalCacheFile("", Cache{{{"eth0", named("eth0")}}}));

  // No persistence at all.
  auto m = NewNetworkInterfaceMonitor(base::Background(), base::log::Logger(), nullptr, "key",
                                      {WithInfoProvider(f.net), WithSTUNClient(f.stun), WithPlatform(f.plat)});
  m->checkForChanges();
  EXPECT_EQ(m->Get()->size(), 1u);
}

// A failed save is logged as a warning carrying the error, but the in-memory state is updated
// anyway. The next change writes the full state, including the switch just set.
TEST(InterfaceMonitorTest, FailedSaveIsLoggedAndRetriedOnTheNextChange) {
  Fixture f;
  f.files->writeFails_ = true;
  f.net->Set({Up("eth0", {A("10.200.1.2")})});
  f.m->checkForChanges();
  auto failed = f.Logged("Failed to persist network cache");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, base::log::kWarn);
  EXPECT_TRUE(FindAttr(failed[0], "error"));
  EXPECT_EQ(f.Entry("eth0").Status, InterfaceStatusConnected);
  f.files->writeFails_ = false;
  ASSERT_TRUE(f.m->SetState({{"eth0", true, false}}));
  ASSERT_TRUE(f.Saved());
  EXPECT_TRUE(f.Saved()->interfaces.at("eth0").UploadEnabled);
}

TEST(InterfaceMonitorTest, NamesComeFromThePlatform) {
  Fixture f;
  // The platform is swapped before Make, so the rebuilt monitor runs the canned networksetup
  // answers from testdata.
  f.plat = std::make_shared<FakePlatform>("darwin");
  f.plat->Answer({"networksetup", "-listallhardwareports"},
                 base::testing::ReadTestdata("darwin_listallhardwareports.txt"));
  f.plat->Answer({"networksetup", "-getairportnetwork", "en1"},
                 base::testing::ReadTestdata("darwin_airport_iphone.txt"));
  f.Make();
  f.net->Set({Up("en1", {A("172.20.10.2")}), Up("en0", {A("192.168.1.20")})});
  f.m->checkForChanges();
  EXPECT_EQ(f.Entry("en1").Type, "phone");
  // The port name followed by the SSID in parentheses, with the phone type chosen from that SSID.
  EXPECT_EQ(f.Entry("en1").Name, "Wi-Fi (Anna\xe2\x80\x99s iPhone)");
  EXPECT_EQ(f.Entry("en0").Type, "ethernet");
}

// The system provider answers a scan from the listing's own enumeration: every listed
// interface gets the addresses the system reports and its kernel index, and asking again
// (outside a scan) still reads the system.
TEST(NetworkInfoProviderTest, ScanAgreesWithTheSystem) {
  // The platform's own enumeration, used as the reference.
  auto sys = rtc::net::SystemNet().Interfaces();
  ASSERT_TRUE(sys);
  networkInfoProvider p;
  auto listed = p.ListInterfaces();
  ASSERT_TRUE(listed);
  // Same count and same order as the system's list.
  ASSERT_EQ(listed->size(), sys->size());
  for (size_t i = 0; i < listed->size(); ++i) {
    const auto& iface = (*listed)[i];
    SCOPED_TRACE(iface.Name);
    EXPECT_EQ(iface.Name, (*sys)[i].name);
    EXPECT_EQ(iface.Index, static_cast<int>(if_nametoindex(iface.Name.c_str())));
    // Asking twice checks that a repeat query outside a scan still returns the system's addresses.
    for (int round = 0; round < 2; ++round) {
      auto addrs = p.GetInterfaceAddresses(iface);
      ASSERT_TRUE(addrs);
      ASSERT_EQ(addrs->size(), (*sys)[i].addrs.size());
      for (size_t k = 0; k < addrs->size(); ++k) EXPECT_EQ((*addrs)[k].String(), (*sys)[i].addrs[k].String());
    }
  }
  // An interface name the system does not know gives an error, not an empty list.
  EXPECT_FALSE(p.GetInterfaceAddresses({"no-such-if0", 0, true, false}));
}

}  // namespace
}  // namespace streamhop::network
