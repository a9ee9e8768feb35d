/*
 * Tests the receive-buffer wrapper against scripted and real sockets, checking its behaviour
 * through the records of a capturing logger. FakeNet decides whether the interface probe and the
 * open succeed. OpaqueConn is a socket that exposes no descriptor. The system network supplies a
 * real loopback socket, whose kernel-granted size is read back and compared with the Info record.
 */
#include "peerconnection/recvbuffer.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/log.h"

using namespace streamhop;
using namespace streamhop::peerconnection;
using base::testing::CaptureHandler;

namespace {

// A network layer whose interface list and sockets are scripted.
class FakeNet : public rtc::net::Net {
 public:
  // Setting this makes the interface probe fail, so applyUDPRecvBuffer installs nothing.
  bool interfacesFail = false;
  rtc::net::PacketConnPtr conn;  // null: ListenUDP fails
  base::Result<rtc::net::PacketConnPtr> ListenUDP(const rtc::net::Addr&) override {
    if (!conn) return base::Fail("listen refused");
    return conn;
  }
  base::Result<std::vector<rtc::net::Interface>> Interfaces() override {
    if (interfacesFail) return base::Fail("no interface list");
    return std::vector<rtc::net::Interface>{};
  }
};

// A socket without a raw descriptor.
class OpaqueConn : public rtc::net::PacketConn {
 public:
  base::Result<size_t> ReadFrom(std::span<uint8_t>, rtc::net::Addr&) override { return base::Fail(base::Closed()); }
  base::Result<size_t> WriteTo(std::span<const uint8_t> d, const rtc::net::Addr&) override { return d.size(); }
  base::Status Close() override { return {}; }
  rtc::net::Addr LocalAddr() const override { return *rtc::net::Addr::Parse("127.0.0.1", 5000); }
  base::Status SetReadDeadline(std::optional<std::chrono::steady_clock::time_point>) override { return {}; }
};

TEST(ApplyUDPRecvBufferTest, UnreadableInterfaceListLeavesEngineAlone) {
  auto [logger, h] = base::testing::CaptureLogger();
  rtc::pc::SettingEngine se;
  auto net = std::make_shared<FakeNet>();
  net->interfacesFail = true;
  applyUDPRecvBuffer(se, net, logger, 4194304);
  // A failed probe leaves network unset and logs nothing.
  EXPECT_EQ(se.network, nullptr);
  EXPECT_TRUE(h->Records().empty());

  net->interfacesFail = false;
  // The same engine is reused here: once the probe succeeds, the wrapper is installed over the
  // given layer with the requested size.
  applyUDPRecvBuffer(se, net, logger, 4194304);
  auto installed = std::dynamic_pointer_cast<recvBufferNet>(se.network);
  ASSERT_NE(installed, nullptr);
  EXPECT_EQ(installed->Wrapped(), net);
  EXPECT_EQ(installed->SizeBytes(), 4194304);

  rtc::pc::SettingEngine real;
  // This runs over the real system network, so this part depends on the host's interface list
  // being readable.
  ApplyUDPRecvBuffer(real, logger, 4194304);
  EXPECT_NE(std::dynamic_pointer_cast<recvBufferNet>(real.network), nullptr);
}

TEST(RecvBufferNetTest, EnlargesAndLogsWhatTheKernelGranted) {
  auto [logger, h] = base::testing::CaptureLogger();
  const int want = 4194304;
  recvBufferNet n(std::make_shared<rtc::net::SystemNet>(), logger, want);
  // Port 0 lets the kernel pick a free port.
  auto conn = n.ListenUDP(*rtc::net::Addr::Parse("127.0.0.1", 0));
  ASSERT_TRUE(conn) << conn.error().Message();
  auto effective = readUDPRecvBuffer(**conn);
  ASSERT_TRUE(effective) << effective.error().Message();

  auto info = h->WithMessage("UDP receive buffer");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].level, base::log::kInfo);
  EXPECT_EQ(CaptureHandler::Attr(info[0], "localAddr"), (*conn)->LocalAddr().String());
  EXPECT_EQ(CaptureHandler::Attr(info[0], "requestedBytes"), std::to_string(want));
  EXPECT_EQ(CaptureHandler::Attr(info[0], "effectiveBytes"), std::to_string(*effective));
  // The kernel caps the request at rmem_max (and reports double the size it books).
  long rmemMax = 0;
  // If the file cannot be read, rmemMax stays 0 and the bound is skipped. With want at 4194304 and
  // rmem_max no larger, the bound is 2 * 4194304 = 8388608.
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmemMax;
  if (rmemMax > 0) {
    EXPECT_LE(*effective, 2 * std::max<long>(rmemMax, want));
  }
  // A request above the cap is silently capped by setsockopt rather than refused, so a real socket
  // should produce no set warning.
  EXPECT_TRUE(h->WithMessage("Failed to set UDP receive buffer").empty());
  (void)(*conn)->Close();
}

TEST(RecvBufferNetTest, BufferFailuresNeverFailTheSocket) {
  auto [logger, h] = base::testing::CaptureLogger();
  auto net = std::make_shared<FakeNet>();
  net->conn = std::make_shared<OpaqueConn>();
  recvBufferNet n(net, logger, 1000);
  auto conn = n.ListenUDP(*rtc::net::Addr::Parse("127.0.0.1", 0));
  ASSERT_TRUE(conn);
  // The wrapper returns the wrapped layer's own socket, not a new object.
  EXPECT_EQ(*conn, net->conn);
  auto set = h->WithMessage("Failed to set UDP receive buffer");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].level, base::log::kWarn);
  EXPECT_EQ(CaptureHandler::Attr(set[0], "localAddr"), "127.0.0.1:5000");
  EXPECT_EQ(CaptureHandler::Attr(set[0], "requestedBytes"), "1000");
  EXPECT_EQ(CaptureHandler::Attr(set[0], "error"), errRecvBufferUnsupported().Message());
  auto readBack = h->WithMessage("Failed to read back UDP receive buffer");
  ASSERT_EQ(readBack.size(), 1u);
  EXPECT_EQ(CaptureHandler::Attr(readBack[0], "error"), errRecvBufferUnsupported().Message());
  // The Info record is absent because the read-back failed first and returned early.
  EXPECT_TRUE(h->WithMessage("UDP receive buffer").empty());

  // A failed open is returned unchanged, with nothing logged.
  net->conn = nullptr;
  auto refused = n.ListenUDP(*rtc::net::Addr::Parse("127.0.0.1", 0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "listen refused");
  // There are still two records, because the refused open added none.
  EXPECT_EQ(h->Records().size(), 2u);
}

}  // namespace
