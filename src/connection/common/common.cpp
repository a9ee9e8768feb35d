/*
 * Implements the shared client-leg helpers: random version-4 ids, the default socket factory,
 * which hands off to the network package's filtered factory, the peer-connection parameters of a
 * client leg, and the loopback-only ICE setup. ClientLegParams and UseLoopbackSocket both pin a
 * client leg to network::LoopbackInterface. ClientLegParams does it through the parameters'
 * interface, UseLoopbackSocket through the setting engine's IP filter and UDP mux.
 */
#include "connection/common/common.h"

#include <openssl/rand.h>

#include <cstdio>
#include <random>

#include "network/filtered.h"

namespace streamhop::connection::common {

std::string NewUUID() {
  unsigned char b[16];
  // RAND_bytes returns 1 only when all 16 bytes were filled.
  if (RAND_bytes(b, sizeof b) != 1) {
    // The system source is never expected to fail; fall back to the standard library's.
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  // Sets the high nibble of byte 6 to 4, the version digit, e.g. 0xd3 becomes 0x43.
  b[6] = (b[6] & 0x0f) | 0x40;
  // Sets the top two bits of byte 8 to 10, so its first hex digit is 8, 9, a or b, e.g. 0xf1
  // becomes 0xb1.
  b[8] = (b[8] & 0x3f) | 0x80;
  // 32 hex digits, 4 hyphens and the terminator make 37.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

base::Result<rtc::net::PacketConnPtr> FilteredUDPConnectionFactory::NewFilteredUDPConnection(const network::IP& ip) {
  return network::FilteredUDPConnectionFactory{}.NewFilteredUDPConnection(ip);
}

peerconnection::PeerConnectionParams ClientLegParams(const base::ContextPtr& ctx, const base::log::Logger& logger,
                                                     const rtc::pc::API& api,
                                                     std::shared_ptr<metrics::MetricsCollector> metrics,
                                                     std::string streamID,
                                                     std::shared_ptr<webrtcinternals::Client> shpi) {
  peerconnection::PeerConnectionParams params;
  params.parentCtx = ctx;
  params.logger = logger;
  // Only the address of api is kept, so the caller's api must outlive the returned params.
  params.api = &api;
  params.metrics = std::move(metrics);
  params.iface = network::LoopbackInterface;
  params.streamID = std::move(streamID);
  params.shpi = std::move(shpi);
  return params;
}

base::Result<rtc::net::PacketConnPtr> UseLoopbackSocket(rtc::pc::SettingEngine& settingEngine,
                                                        UDPConnectionFactory& factory) {
  const network::IP loopback = network::LoopbackInterface.LocalIP;
  // Each gathered address is compared with the loopback address, so only loopback candidates are
  // made.
  settingEngine.SetIPFilter([loopback](const rtc::net::Addr& a) { return network::IP(a) == loopback; });
  settingEngine.SetIncludeLoopbackCandidate(true);
  auto sock = factory.NewFilteredUDPConnection(loopback);
  if (!sock) return base::FailWrap("failed to open loopback UDP socket", sock.error());
  // All of the leg's ICE UDP traffic goes through this one socket, which is also returned for the
  // caller to close.
  settingEngine.SetICEUDPMux(*sock);
  return sock;
}

}  // namespace streamhop::connection::common
