// A network layer that enlarges the kernel receive buffer of every UDP socket the stack opens,
// so bursts of video survive a busy reader.
#pragma once

#include "base/error.h"
#include "base/log.h"
#include "rtc/net/net.h"
#include "rtc/pc/api.h"

namespace streamhop::peerconnection {

// Installs the enlarging network layer in settingEngine; when the machine's interface list
// cannot be read the engine is left alone (the stack keeps its default layer and buffers).
void ApplyUDPRecvBuffer(rtc::pc::SettingEngine& settingEngine, const base::log::Logger& logger, int sizeBytes);
// The same over a given network layer (tests).
void applyUDPRecvBuffer(rtc::pc::SettingEngine& settingEngine, rtc::net::NetPtr net, const base::log::Logger& logger,
                        int sizeBytes);

class recvBufferNet : public rtc::net::Net {
 public:
  recvBufferNet(rtc::net::NetPtr net, base::log::Logger logger, int sizeBytes)
      : Net_(std::move(net)), logger_(std::move(logger)), sizeBytes_(sizeBytes) {}
  // Opens through the wrapped layer; the buffer change never fails the open.
  base::Result<rtc::net::PacketConnPtr> ListenUDP(const rtc::net::Addr& localAddress) override;
  base::Result<std::vector<rtc::net::Interface>> Interfaces() override { return Net_->Interfaces(); }

  const rtc::net::NetPtr& Wrapped() const { return Net_; }
  int SizeBytes() const { return sizeBytes_; }

 private:
  rtc::net::NetPtr Net_;
  base::log::Logger logger_;
  int sizeBytes_;
};

// Asks for sizeBytes and logs what the kernel granted; failures are Warn logs only.
void setUDPRecvBuffer(const base::log::Logger& logger, const rtc::net::PacketConn& conn, int sizeBytes);
// SO_RCVBUF as the kernel reports it.
base::Result<int> readUDPRecvBuffer(const rtc::net::PacketConn& conn);
// The socket exposes no raw descriptor.
const base::Error& errRecvBufferUnsupported();

}  // namespace streamhop::peerconnection
