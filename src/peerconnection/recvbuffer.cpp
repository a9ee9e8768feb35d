/*
 * Wraps a network layer so that each UDP socket it opens gets a larger kernel receive buffer
 * before the caller receives it. ApplyUDPRecvBuffer installs the wrapper over the system network.
 * ListenUDP opens through the wrapped layer and hands the socket to setUDPRecvBuffer, which
 * requests SO_RCVBUF and reads the result back through readUDPRecvBuffer. Buffer failures end only
 * in Warn logs, so whether an open succeeds is decided by the wrapped layer alone.
 */
#include "peerconnection/recvbuffer.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace streamhop::peerconnection {

const base::Error& errRecvBufferUnsupported() {
  // The set path and the read path share this error, so both warnings for a socket without a
  // descriptor carry the same message.
  static const base::Error e("connection exposes no raw socket descriptor");
  return e;
}

void ApplyUDPRecvBuffer(rtc::pc::SettingEngine& settingEngine, const base::log::Logger& logger, int sizeBytes) {
  applyUDPRecvBuffer(settingEngine, std::make_shared<rtc::net::SystemNet>(), logger, sizeBytes);
}

void applyUDPRecvBuffer(rtc::pc::SettingEngine& settingEngine, rtc::net::NetPtr net, const base::log::Logger& logger,
                        int sizeBytes) {
  // Interfaces() serves only as a probe here, and its list is discarded.
  if (!net || !net->Interfaces()) return;
  settingEngine.SetNet(std::make_shared<recvBufferNet>(std::move(net), logger, sizeBytes));
}

base::Result<rtc::net::PacketConnPtr> recvBufferNet::ListenUDP(const rtc::net::Addr& localAddress) {
  auto conn = Net_->ListenUDP(localAddress);
  if (!conn) return conn;
  setUDPRecvBuffer(logger_, **conn, sizeBytes_);
  return conn;
}

void setUDPRecvBuffer(const base::log::Logger& logger, const rtc::net::PacketConn& conn, int sizeBytes) {
  const std::string localAddr = conn.LocalAddr().String();
  int fd = conn.NativeHandle();
  std::optional<base::Error> setErr;
  if (fd < 0) setErr = errRecvBufferUnsupported();
  else if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sizeBytes, sizeof sizeBytes) != 0)
    setErr = base::Error(std::strerror(errno));
  if (setErr)
    logger.Warn("Failed to set UDP receive buffer",
                {{"localAddr", localAddr}, {"requestedBytes", sizeBytes}, {"error", *setErr}});
  // The size is read back even after a failed set, because the kernel may grant a size other than
  // the one requested. A socket without a descriptor therefore logs two warnings and no Info
  // record.
  auto effective = readUDPRecvBuffer(conn);
  if (!effective) {
    logger.Warn("Failed to read back UDP receive buffer", {{"localAddr", localAddr}, {"error", effective.error()}});
    return;
  }
  logger.Info("UDP receive buffer",
              {{"localAddr", localAddr}, {"requestedBytes", sizeBytes}, {"effectiveBytes", *effective}});
}

base::Result<int> readUDPRecvBuffer(const rtc::net::PacketConn& conn) {
  int fd = conn.NativeHandle();
  if (fd < 0) return base::Fail(errRecvBufferUnsupported());
  int size = 0;
  socklen_t len = sizeof size;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0)
    return base::FailWrap("reading SO_RCVBUF", base::Error(std::strerror(errno)));
  return size;
}

}  // namespace streamhop::peerconnection
