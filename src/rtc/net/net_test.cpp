#include "rtc/net/net.h"

#include <gtest/gtest.h>

#include <thread>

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
