/*
 * Tests ParseCandidate, Candidate's writers and ClassifyAddress against browser-style candidate
 * lines and malformed ones. Round trips require the written text to equal the input exactly, so
 * those inputs list known keys in the writer's order with unknown keys last. Each failure is
 * checked by a substring of its message and by the prefix every message shares.
 */
#include "rtc/sdp/candidate.h"

#include <gtest/gtest.h>

using namespace streamhop::rtc::sdp;

TEST(CandidateTest, ParsesBrowserFormsAndWritesThemBack) {
  struct Case {
    const char* text;
    const char* address;
    AddressKind kind;
    CandidateType type;
  };
  // Each text must come back from String() unchanged, which pins the transport case ("UDP", "TCP")
  // and the key order; the IPv6, mDNS and host name rows cover every AddressKind besides IPv4.
  const Case cases[] = {
      {"candidate:1467250027 1 udp 2122260223 192.168.0.196 46243 typ host generation 0 network-id 1 network-cost 10",
       "192.168.0.196", AddressKind::kIPv4, CandidateType::kHost},
      {"candidate:3412573297 1 udp 2122194687 fd00:1234:5678::196 51830 typ host generation 0 network-id 2",
       "fd00:1234:5678::196", AddressKind::kIPv6, CandidateType::kHost},
      {"candidate:0 1 UDP 2122252543 4c6d8e2f-1a3b-4c5d-8e7f-9a0b1c2d3e4f.local 51234 typ host",
       "4c6d8e2f-1a3b-4c5d-8e7f-9a0b1c2d3e4f.local", AddressKind::kMdns, CandidateType::kHost},
      {"candidate:842163049 1 udp 1686052607 203.0.113.45 46243 typ srflx raddr 192.168.0.196 rport 46243 generation 0 "
       "ufrag Gx9Q network-id 1 network-cost 10",
       "203.0.113.45", AddressKind::kIPv4, CandidateType::kSrflx},
      {"candidate:2999745851 1 tcp 1518280447 192.168.0.196 9 typ host tcptype active generation 0 network-id 1",
       "192.168.0.196", AddressKind::kIPv4, CandidateType::kHost},
      {"candidate:1 1 TCP 2105524479 10.0.0.5 50000 typ host tcptype passive", "10.0.0.5", AddressKind::kIPv4,
       CandidateType::kHost},
      {"candidate:7 2 udp 41885439 198.51.100.9 3478 typ relay raddr 0.0.0.0 rport 0", "198.51.100.9",
       AddressKind::kIPv4, CandidateType::kRelay},
      {"candidate:abc+/ 1 udp 1845501695 10.1.2.3 5000 typ prflx raddr 10.1.2.4 rport 5001", "10.1.2.3",
       AddressKind::kIPv4, CandidateType::kPrflx},
      {"candidate:5 1 udp 2130706431 ::1 48013 typ host", "::1", AddressKind::kIPv6, CandidateType::kHost},
      {"candidate:6 1 udp 2130706431 turn.example.org 3478 typ host", "turn.example.org", AddressKind::kHostname,
       CandidateType::kHost},
      // Unknown extensions are kept, in order, after the known ones.
      {"candidate:8 1 udp 2130706431 127.0.0.1 40000 typ host generation 0 future-key v1 other 2", "127.0.0.1",
       AddressKind::kIPv4, CandidateType::kHost},
  };
  for (const Case& c : cases) {
    auto r = ParseCandidate(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Message();
    EXPECT_EQ(r->address, c.address) << c.text;
    EXPECT_EQ(r->Kind(), c.kind) << c.text;
    EXPECT_EQ(r->type, c.type) << c.text;
    EXPECT_EQ(r->String(), c.text);
    // The same with the attribute prefix, as the bare value, and with a line ending.
    EXPECT_EQ(ParseCandidate(std::string("a=") + c.text).value(), *r);
    EXPECT_EQ(ParseCandidate(std::string(c.text).substr(10)).value(), *r);
    EXPECT_EQ(ParseCandidate(std::string(c.text) + "\r\n").value(), *r);
  }
}

TEST(CandidateTest, Fields) {
  // The "a=" form with every known key and one unknown key checks that each value lands in its own
  // field.
  auto c = ParseCandidate(
               "a=candidate:842163049 1 udp 1686052607 203.0.113.45 46243 typ srflx raddr 192.168.0.196 rport 46243 "
               "generation 3 ufrag Gx9Q network-id 7 network-cost 50 x-key x-value")
               .value();
  EXPECT_EQ(c.foundation, "842163049");
  EXPECT_EQ(c.component, 1);
  EXPECT_TRUE(c.IsUdp());
  EXPECT_FALSE(c.IsTcp());
  EXPECT_EQ(c.priority, 1686052607u);
  EXPECT_EQ(c.port, 46243);
  EXPECT_EQ(c.related_address, "192.168.0.196");
  EXPECT_EQ(c.related_port, 46243);
  EXPECT_FALSE(c.tcp_type);
  EXPECT_EQ(c.generation, 3u);
  EXPECT_EQ(c.ufrag, "Gx9Q");
  EXPECT_EQ(c.network_id, 7u);
  EXPECT_EQ(c.network_cost, 50u);
  ASSERT_EQ(c.extensions.size(), 1u);
  EXPECT_EQ(c.extensions[0].first, "x-key");
  EXPECT_EQ(c.extensions[0].second, "x-value");

  // Lower-case "so" maps to kSimultaneousOpen, and the transport keeps its upper case while IsTcp
  // compares without case.
  auto tcp = ParseCandidate("candidate:1 1 TCP 2105524479 10.0.0.5 9 typ host tcptype so").value();
  EXPECT_TRUE(tcp.IsTcp());
  EXPECT_EQ(tcp.transport, "TCP");
  EXPECT_EQ(tcp.tcp_type, TcpType::kSimultaneousOpen);

  // An unknown extension written before a known one moves behind the known ones.
  auto reordered = ParseCandidate("candidate:1 1 udp 1 10.0.0.5 9 typ host x 1 generation 0").value();
  // Value writes known keys first, so "x 1", which came before "generation 0", now follows it.
  EXPECT_EQ(reordered.Value(), "1 1 udp 1 10.0.0.5 9 typ host generation 0 x 1");
}

TEST(CandidateTest, MalformedIsAnError) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"", "too few fields"},
      {"candidate:", "too few fields"},
      {"candidate:1 1 udp 1 10.0.0.1 9 typ", "too few fields"},
      {"candidate:1 1 udp 1 10.0.0.1 9 host x", "missing typ"},
      {"candidate:1 1 udp 1 10.0.0.1 9 typ sideways", "unknown candidate type"},
      {"candidate:1 1 sctp 1 10.0.0.1 9 typ host", "unsupported transport"},
      {"candidate:1 0 udp 1 10.0.0.1 9 typ host", "invalid component"},
      {"candidate:1 x udp 1 10.0.0.1 9 typ host", "invalid component"},
      {"candidate:1 1 udp 4294967296 10.0.0.1 9 typ host", "invalid priority"},
      {"candidate:1 1 udp -1 10.0.0.1 9 typ host", "invalid priority"},
      {"candidate:1 1 udp 1 10.0.0.1 65536 typ host", "invalid port"},
      {"candidate:1 1 udp 1 300.0.0.1 9 typ host", "invalid address"},
      {"candidate:1 1 udp 1 10.0.0 9 typ host", "invalid address"},
      {"candidate:1 1 udp 1 fe80::1%eth0 9 typ host", "invalid address"},
      {"candidate:1 1 udp 1 1:2:3:4:5:6:7:8:9 9 typ host", "invalid address"},
      {"candidate:1 1 udp 1 bad_.-name 9 typ host", "invalid address"},
      {"candidate:1 1 udp 1 a..local 9 typ host", "invalid address"},
      {"candidate:a:b 1 udp 1 10.0.0.1 9 typ host", "invalid foundation"},
      {"candidate:123456789012345678901234567890123 1 udp 1 10.0.0.1 9 typ host", "invalid foundation"},
      {"candidate:1 1 udp 1 10.0.0.1 9 typ host generation", "extension without value"},
      {"candidate:1 1 udp 1 10.0.0.1 9 typ srflx raddr nowhere! rport 9", "invalid or repeated raddr"},
      {"candidate:1 1 udp 1 10.0.0.1 9 typ srflx raddr 10.0.0.2 rport x", "invalid or repeated rport"},
      {"candidate:1 1 tcp 1 10.0.0.1 9 typ host tcptype sideways", "invalid or repeated tcptype"},
      {"candidate:1 1 udp 1 10.0.0.1 9 typ host generation -1", "invalid or repeated generation"},
      {"candidate:1 1 udp 1 10.0.0.1 9 typ host network-cost 1 network-cost 2", "invalid or repeated network-cost"},
      {"candidate:1 1 udp 1 10.0.0.1 9 typ host x 1\r\na=candidate:2", "control character"},
  };
  for (const Case& c : cases) {
    auto r = ParseCandidate(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // find only checks that the reason appears, since the message also holds the quoted input.
    EXPECT_NE(r.error().Message().find(c.reason), std::string::npos) << c.text << ": " << r.error().Message();
    EXPECT_TRUE(r.error().Message().starts_with("malformed ICE candidate \"")) << r.error().Message();
  }
}

TEST(CandidateTest, ClassifyAddress) {
  EXPECT_EQ(ClassifyAddress("127.0.0.1"), AddressKind::kIPv4);
  // The IPv4-mapped form contains ':' and so is read as IPv6.
  EXPECT_EQ(ClassifyAddress("::ffff:10.0.0.1"), AddressKind::kIPv6);
  // The .local suffix matches without regard to case.
  EXPECT_EQ(ClassifyAddress("Host-1.LOCAL"), AddressKind::kMdns);
  EXPECT_EQ(ClassifyAddress("example.org."), AddressKind::kHostname);
  EXPECT_EQ(ClassifyAddress("localhost"), AddressKind::kHostname);
  // The leading zero makes inet_pton refuse the IPv4 form, and the all-digit top label then keeps
  // it from being a host name.
  EXPECT_FALSE(ClassifyAddress("010.0.0.1"));
  EXPECT_FALSE(ClassifyAddress("1.2.3.4.5"));
  EXPECT_FALSE(ClassifyAddress(""));
  // A label may not start with '-'.
  EXPECT_FALSE(ClassifyAddress("-a.local"));
  // 300 characters exceeds the 253-character cap.
  EXPECT_FALSE(ClassifyAddress(std::string(300, 'a')));
}
