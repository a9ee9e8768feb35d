#include "rtc/net/net.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/sync.h"
#include "base/task.h"
#include "rtc/net/testing/loopback.h"

using namespace streamhop;
using namespace std::chrono_literals;
using rtc::net::Addr;

TEST(AddrTest, ParseAndCompare) {
  auto a = Addr::Parse("127.0.0.1", 5000);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->String(), "127.0.0.1:5000");
  EXPECT_TRUE(a->IsLoopback());
  auto m = Addr::Parse("::ffff:127.0.0.1", 1);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->SameIP(*a));
  EXPECT_EQ(m->IP(), "127.0.0.1");
  auto v6 = Addr::Parse("[::1]", 9);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->String(), "[::1]:9");
  EXPECT_FALSE(v6->SameIP(*a));
  EXPECT_FALSE(Addr::Parse("host.local", 1));
}

TEST(UDPConnTest, SendReceiveDeadlineAndCloseWakesReader) {
  auto local = *Addr::Parse("127.0.0.1", 0);
  auto a = rtc::net::UDPConn::Listen(local);
  auto b = rtc::net::UDPConn::Listen(local);
  ASSERT_TRUE(a && b);
  uint8_t msg[] = {1, 2, 3};
  ASSERT_TRUE((*a)->WriteTo(msg, (*b)->LocalAddr()));
  uint8_t buf[16];
  Addr from;
  auto n = (*b)->ReadFrom(buf, from);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(from, (*a)->LocalAddr());

  (*b)->SetReadDeadline(std::chrono::steady_clock::now() + 30ms);
  auto t = (*b)->ReadFrom(buf, from);
  ASSERT_FALSE(t);
  EXPECT_NE(base::As<rtc::net::TimeoutTag>(t.error()), nullptr);

  (*b)->SetReadDeadline(std::nullopt);
  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    (*b)->Close();
  });
  auto c = (*b)->ReadFrom(buf, from);
  closer.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::Closed()));
}

TEST(SystemNetTest, ListsLoopback) {
  rtc::net::SystemNet n;
  auto ifs = n.Interfaces();
  ASSERT_TRUE(ifs);
  bool lo = false;
  for (const auto& i : *ifs) lo |= i.loopback && !i.addrs.empty();
  EXPECT_TRUE(lo);
}

// A task waiting for a datagram parks: its worker goes on running other tasks, and a new
// deadline or a close ends the wait at once.
TEST(UDPConnTest, TaskReadsParkInsteadOfHoldingTheWorker) {
  auto local = *Addr::Parse("127.0.0.1", 0);
  auto a = *rtc::net::UDPConn::Listen(local);
  auto b = *rtc::net::UDPConn::Listen(local);
  base::Worker& w = base::NextWorker();
  base::Queue<std::string> results{16};
  base::Event reading;
  base::GoOn(w, [&] {
    uint8_t buf[16];
    Addr from;
    reading.Set();
    for (int i = 0; i < 3; i++) {
      auto n = b->ReadFrom(buf, from);
      if (n) results.TryPush("read " + std::to_string(*n) + " from " + (from == a->LocalAddr() ? "a" : "?"));
      else if (base::As<rtc::net::TimeoutTag>(n.error()) && b->SetReadDeadline(std::nullopt))
        results.TryPush("timeout");
      else if (base::Is(n.error(), base::Closed())) results.TryPush("closed");
      else results.TryPush(n.error().Message());
    }
  });
  ASSERT_TRUE(reading.Wait(base::Background(), 2s));
  // Another task on the same worker runs while the reader waits, and its datagram arrives.
  base::Event sent;
  base::GoOn(w, [&] {
    uint8_t msg[] = {1, 2, 3};
    if (a->WriteTo(msg, b->LocalAddr())) sent.Set();
  });
  ASSERT_TRUE(sent.Wait(base::Background(), 2s));
  EXPECT_EQ(results.Pop(base::Background(), 2s).value_or(""), "read 3 from a");
  // The reader is back in its wait: a deadline in the past ends it.
  base::SleepFor(20ms);
  ASSERT_TRUE(b->SetReadDeadline(std::chrono::steady_clock::now()));
  EXPECT_EQ(results.Pop(base::Background(), 2s).value_or(""), "timeout");
  base::SleepFor(20ms);
  ASSERT_TRUE(b->Close());
  EXPECT_EQ(results.Pop(base::Background(), 2s).value_or(""), "closed");
}

// A task reads what queued up in order, each datagram whole and with its own sender, however
// the reads pair them up: small and near-maximal ones, cut short only by a small buffer. What a
// task read ahead goes to the next reader, a plain thread too.
TEST(UDPConnTest, TaskReadsQueuedDatagramsInOrderWithTheirSenders) {
  auto local = *Addr::Parse("127.0.0.1", 0);
  auto a = *rtc::net::UDPConn::Listen(local);
  auto c = *rtc::net::UDPConn::Listen(local);
  auto b = *rtc::net::UDPConn::Listen(local);
  struct Sent {
    rtc::net::UDPConn* from;
    size_t size;
  };
  const std::vector<Sent> sent = {{a.get(), 3}, {c.get(), 60000}, {a.get(), 1}, {c.get(), 1200},
                                  {c.get(), 0}, {a.get(), 65000}, {a.get(), 7}};
  for (size_t i = 0; i < sent.size(); i++) {
    std::vector<uint8_t> msg(sent[i].size, static_cast<uint8_t>(i + 1));
    ASSERT_TRUE(sent[i].from->WriteTo(msg, b->LocalAddr()));
  }
  base::Event done;
  std::vector<std::string> got, want;
  for (size_t i = 0; i < sent.size(); i++) {
    const size_t size = i == 5 ? 100 : sent[i].size;  // read 5 into a buffer of 100
    want.push_back(std::to_string(i + 1) + ":" + std::to_string(size) +
                   (sent[i].from == a.get() ? " from a" : " from c"));
  }
  base::GoTask([&] {
    std::vector<uint8_t> big(65536);
    for (size_t i = 0; i < sent.size(); i++) {
      Addr from;
      auto buf = i == 5 ? std::span<uint8_t>(big.data(), 100) : std::span<uint8_t>(big);
      auto n = b->ReadFrom(buf, from);
      if (!n) {
        got.push_back(n.error().Message());
        break;
      }
      bool same = true;
      for (size_t k = 0; k < *n; k++) same &= big[k] == static_cast<uint8_t>(i + 1);
      got.push_back(std::to_string(same ? i + 1 : 0) + ":" + std::to_string(*n) +
                    (from == a->LocalAddr()   ? " from a"
                     : from == c->LocalAddr() ? " from c"
                                              : " from ?"));
    }
    done.Set();
  });
  ASSERT_TRUE(done.Wait(base::Background(), 10s));
  EXPECT_EQ(got, want);

  for (uint8_t i : {21, 22}) ASSERT_TRUE(a->WriteTo(std::vector<uint8_t>(5, i), b->LocalAddr()));
  std::vector<uint8_t> buf(16);
  Addr from;
  base::Event taskRead;
  base::GoTask([&] {
    if (auto n = b->ReadFrom(buf, from); n && *n == 5 && buf[0] == 21) taskRead.Set();
  });
  ASSERT_TRUE(taskRead.Wait(base::Background(), 10s));
  ASSERT_TRUE(b->SetReadDeadline(std::chrono::steady_clock::now() + 2s));
  auto n = b->ReadFrom(buf, from);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(buf[0], 22);
}

// A task whose last read emptied the queue, waiting with no read first, still sees a close.
TEST(UDPConnTest, CloseEndsATaskReadThatFoundTheQueueEmpty) {
  auto local = *Addr::Parse("127.0.0.1", 0);
  auto a = *rtc::net::UDPConn::Listen(local);
  auto b = *rtc::net::UDPConn::Listen(local);
  base::Queue<std::string> results{4};
  base::GoTask([&] {
    uint8_t buf[16];
    Addr from;
    for (int i = 0; i < 2; i++) {
      auto n = b->ReadFrom(buf, from);
      results.TryPush(n ? "read" : base::Is(n.error(), base::Closed()) ? "closed" : n.error().Message());
    }
  });
  uint8_t msg[] = {1};
  ASSERT_TRUE(a->WriteTo(msg, b->LocalAddr()));
  EXPECT_EQ(results.Pop(base::Background(), 5s).value_or(""), "read");
  base::SleepFor(20ms);
  ASSERT_TRUE(b->Close());
  EXPECT_EQ(results.Pop(base::Background(), 5s).value_or(""), "closed");
}

TEST(SendErrorTest, FullBuffersAreDiscardsOtherFailuresErrors) {
  struct Case {
    int err;
    bool discard;
  };
  for (const Case& c : std::vector<Case>{{EAGAIN, true},
                                         {EWOULDBLOCK, true},
                                         {ENOBUFS, true},
                                         {EPERM, false},
                                         {ENETUNREACH, false},
                                         {EINVAL, false}}) {
    auto e = rtc::net::SendError(c.err);
    EXPECT_EQ(rtc::net::IsDiscard(e), c.discard) << std::strerror(c.err);
    EXPECT_EQ(e.Message(), std::string("write udp: ") + std::strerror(c.err));
    // Found through wrapping, as the layers above see it.
    EXPECT_EQ(rtc::net::IsDiscard(base::Wrap("send", e)), c.discard);
  }
}

// A send on a socket whose buffer is full returns at once with a discard, from a task and from
// a plain thread, and the socket takes datagrams again once there is room. If a send waited for
// room instead, the drain below would let it through and it would report success.
TEST(UDPConnTest, SendOnAFullSocketIsDiscardedWithoutWaiting) {
  rtc::net::testing::FullPair pair;
  ASSERT_TRUE(pair.ok());
  ASSERT_GT(pair.fill(200), 0u);
  std::atomic<bool> stop{false};
  std::thread rescue([&] {
    for (int i = 0; i < 300 && !stop; i++) std::this_thread::sleep_for(10ms);
    if (!stop) pair.drain();
  });
  std::vector<uint8_t> d(200, 1);
  base::Queue<std::string> got{8};
  auto describe = [](const base::Result<size_t>& r) {
    return r ? "sent" : rtc::net::IsDiscard(r.error()) ? "discarded: " + r.error().Message() : r.error().Message();
  };
  base::GoTask([&] {
    for (int i = 0; i < 3; i++) got.TryPush(describe(pair.conn()->WriteTo(d, Addr())));
  });
  const std::string discarded = std::string("discarded: write udp: ") + std::strerror(EAGAIN);
  for (int i = 0; i < 3; i++) EXPECT_EQ(got.Pop(base::Background(), 10s).value_or("none"), discarded);
  EXPECT_EQ(describe(pair.conn()->WriteTo(d, Addr())), discarded);
  stop = true;
  rescue.join();

  pair.drain();
  EXPECT_EQ(describe(pair.conn()->WriteTo(d, Addr())), "sent");
  base::GoTask([&] { got.TryPush(describe(pair.conn()->WriteTo(d, Addr()))); });
  EXPECT_EQ(got.Pop(base::Background(), 10s).value_or("none"), "sent");
  ASSERT_TRUE(pair.conn()->Close());
  auto closed = pair.conn()->WriteTo(d, Addr());
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), base::Closed()));
}

// What the network refuses is an error, not a discard.
TEST(UDPConnTest, RefusedSendsAreErrors) {
  auto a = *rtc::net::UDPConn::Listen(*Addr::Parse("127.0.0.1", 0));
  std::vector<uint8_t> small(10), huge(70000);
  struct Case {
    const char* name;
    std::span<const uint8_t> data;
    Addr to;
  };
  for (const Case& c :
       {Case{"port 0", small, *Addr::Parse("127.0.0.1", 0)}, Case{"too large", huge, *Addr::Parse("127.0.0.1", 9)}}) {
    for (bool task : {false, true}) {
      base::Queue<base::Result<size_t>> got{1};
      if (task) base::GoTask([&] { got.TryPush(a->WriteTo(c.data, c.to)); });
      else got.TryPush(a->WriteTo(c.data, c.to));
      auto r = got.Pop(base::Background(), 10s);
      ASSERT_TRUE(r) << c.name;
      ASSERT_FALSE(*r) << c.name;
      EXPECT_FALSE(rtc::net::IsDiscard(r->error())) << c.name << ": " << r->error().Message();
      EXPECT_EQ(r->error().Message().rfind("write udp: ", 0), 0u) << r->error().Message();
    }
  }
}

TEST(ResolveTest, LiteralsAndNamesFromTasks) {
  base::Queue<std::string> got{4};
  base::GoTask([&] {
    auto lit = rtc::net::ResolveUDP4("127.0.0.1", 9);
    got.TryPush(lit ? lit->front().String() : lit.error().Message());
    auto name = rtc::net::ResolveUDP4("localhost", 9);
    got.TryPush(name ? name->front().String() : name.error().Message());
  });
  EXPECT_EQ(got.Pop(base::Background(), 5s).value_or(""), "127.0.0.1:9");
  EXPECT_EQ(got.Pop(base::Background(), 5s).value_or(""), "127.0.0.1:9");
}
