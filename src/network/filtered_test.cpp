/*
 * Tests a UDP connection bound to one local IP that delivers only datagrams whose source has that
 * same IP, from any port, and drops the rest without an error, while its writes still go to any
 * address. Each test builds a connection with NewFilteredUDPConnection and sends from plain
 * loopback sockets made by sender. It then checks reads, deadlines, Close, and the listen errors
 * for addresses that cannot be bound.
 */
#include "network/filtered.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace streamhop::network {
namespace {

using rtc::net::Addr;
using namespace std::chrono_literals;

// Binds port 0 so the system picks a free port; both results are dereferenced directly, so the
// address must parse and the listen must succeed.
std::shared_ptr<rtc::net::UDPConn> sender(const char* ip) { return *rtc::net::UDPConn::Listen(*Addr::Parse(ip, 0)); }

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(FilteredUDPConnectionTest, PassesOnlyItsOwnAddress) {
  auto c = NewFilteredUDPConnection(*IP::Parse("127.0.0.1"));
  ASSERT_TRUE(c) << c.error().Message();
  Addr local = (*c)->LocalAddr();
  EXPECT_EQ(local.IP(), "127.0.0.1");
  EXPECT_NE(local.Port(), 0);

  // Another address of this machine: dropped. Same address, any port: delivered.
  auto foreign = sender("127.0.0.2");
  auto own = sender("127.0.0.1");
  // The foreign datagram is sent first, so a read that returned it would show that no filtering
  // took place.
  ASSERT_TRUE(foreign->WriteTo(bytes("foreign"), local));
  ASSERT_TRUE(own->WriteTo(bytes("own"), local));

  std::vector<uint8_t> buf(64);
  Addr from;
  // The deadline bounds the read in case the own datagram never arrives.
  ASSERT_TRUE((*c)->SetReadDeadline(std::chrono::steady_clock::now() + 2s));
  auto n = (*c)->ReadFrom(buf, from);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*n)), "own");
  EXPECT_EQ(from, own->LocalAddr());

  // Writes go to any address, foreign ones included.
  ASSERT_TRUE((*c)->WriteTo(bytes("reply"), foreign->LocalAddr()));
  ASSERT_TRUE(foreign->SetReadDeadline(std::chrono::steady_clock::now() + 2s));
  n = foreign->ReadFrom(buf, from);
  ASSERT_TRUE(n);
  EXPECT_EQ(from, local);
}

TEST(FilteredUDPConnectionTest, DeadlinePassesWhileOnlyForeignDatagramsArrive) {
  auto c = NewFilteredUDPConnection(*IP::Parse("127.0.0.1"));
  ASSERT_TRUE(c);
  Addr local = (*c)->LocalAddr();
  std::atomic<bool> stop{false};
  std::thread spam([&] {
    auto foreign = sender("127.0.0.3");
    while (!stop) {
      foreign->WriteTo(bytes("x"), local);
      std::this_thread::sleep_for(5ms);
    }
  });
  auto start = std::chrono::steady_clock::now();
  // SetDeadline sets both deadlines: the read times out near 300 ms, and the write after it fails
  // as well.
  ASSERT_TRUE((*c)->SetDeadline(start + 300ms));
  std::vector<uint8_t> buf(64);
  Addr from;
  auto n = (*c)->ReadFrom(buf, from);
  auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  spam.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), rtc::net::ErrTimeout())) << n.error().Message();
  // The lower bound leaves 50 ms of slack below the 300 ms deadline.
  EXPECT_GE(took, 250ms);
  // The datagrams keep coming until the read returns: one that extended the deadline would
  // hold the read for as long as the test let it.
  EXPECT_LT(took, 5s) << "dropped datagrams must not extend the deadline";
  // The write deadline has passed too.
  EXPECT_FALSE((*c)->WriteTo(bytes("late"), local));
  ASSERT_TRUE((*c)->SetWriteDeadline(std::nullopt));
  EXPECT_TRUE((*c)->WriteTo(bytes("again"), local));
}

TEST(FilteredUDPConnectionTest, CloseWakesAReaderAndBadAddressesFail) {
  auto c = NewFilteredUDPConnection(*IP::Parse("127.0.0.1"));
  ASSERT_TRUE(c);
  // Closes from another thread after 50 ms, so ReadFrom, which has no deadline, is already blocked
  // when Close runs.
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    (*c)->Close();
  });
  std::vector<uint8_t> buf(64);
  Addr from;
  auto n = (*c)->ReadFrom(buf, from);
  closer.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), base::Closed()));

  // The empty text parses to no address and "::1" to an IPv6 one; each of the three must fail, and
  // the error must begin with "listen UDP on ", the text and a colon.
  for (const char* bad : {"", "::1", "192.0.2.55"}) {
    auto r = NewFilteredUDPConnection(*IP::Parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message().rfind(std::string("listen UDP on ") + bad + ":", 0), 0u) << r.error().Message();
  }
  FilteredUDPConnectionFactory f;
  auto pc = f.NewFilteredUDPConnection(*IP::Parse("127.0.0.1"));
  ASSERT_TRUE(pc);
  // The factory's connection must have the filteredPacketConn dynamic type.
  EXPECT_NE(dynamic_cast<filteredPacketConn*>(pc->get()), nullptr);
}

}  // namespace
}  // namespace streamhop::network
