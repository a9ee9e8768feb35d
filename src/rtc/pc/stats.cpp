/*
 * Builds a JSON stats report keyed by entry id: one peer-connection entry, one entry per ICE
 * candidate and candidate pair from the agent's snapshot, a single "iceTransport" transport entry,
 * one outbound-rtp entry per bound sender and one inbound-rtp entry per received
 * non-retransmission stream. All entries share one timestamp. The connection lock is held from the
 * first entry to the return, and the streams lock is nested inside it for the inbound entries. The
 * interceptor chain adds its own fields to each RTP entry.
 */
#include "rtc/pc/peer_connection_impl.h"

namespace streamhop::rtc::pc {

namespace json = base::json;

StatsReport PeerConnection::GetStats() const {
  auto& m = *impl_;
  json::Json report = json::Json::object();
  // Taken once, before locking, so every entry carries the same timestamp.
  double ts = NowMillis();
  base::LockGuard g(m.mu);
  {
    json::Json pc = json::Json::object();
    pc["id"] = id_;
    pc["type"] = "peer-connection";
    pc["timestamp"] = ts;
    pc["dataChannelsOpened"] = 0;
    pc["dataChannelsClosed"] = 0;
    report[id_] = pc;
  }
  // A snapshot of the agent's candidates and pairs, read while the connection lock is held.
  auto ist = m.wire->agent->Stats();
  std::string selected_id;
  for (const auto& c : ist.candidates) {
    json::Json e = json::Json::object();
    e["id"] = c.id;
    e["type"] = c.remote ? "remote-candidate" : "local-candidate";
    e["timestamp"] = ts;
    e["transportId"] = "iceTransport";
    e["address"] = c.candidate.address;
    e["port"] = c.candidate.port;
    e["protocol"] = Lower(c.candidate.transport);
    e["candidateType"] = std::string(sdp::CandidateTypeName(c.candidate.type));
    e["priority"] = c.candidate.priority;
    // Only local candidates carry a network type.
    if (!c.remote) e["networkType"] = c.network_type;
    report[c.id] = e;
  }
  for (const auto& p : ist.pairs) {
    // A pair's id joins its two candidate ids: local "L1" and remote "R1" give "L1-R1", the key
    // that selectedCandidatePairId on the transport points to.
    std::string id = p.local_id + "-" + p.remote_id;
    json::Json e = json::Json::object();
    e["id"] = id;
    e["type"] = "candidate-pair";
    e["timestamp"] = ts;
    e["transportId"] = "iceTransport";
    e["localCandidateId"] = p.local_id;
    e["remoteCandidateId"] = p.remote_id;
    e["state"] = p.state;
    e["nominated"] = p.nominated;
    e["packetsSent"] = p.packets_sent;
    e["packetsReceived"] = p.packets_received;
    e["bytesSent"] = p.bytes_sent;
    e["bytesReceived"] = p.bytes_received;
    e["packetsDiscardedOnSend"] = p.packets_discarded_on_send;
    e["bytesDiscardedOnSend"] = p.bytes_discarded_on_send;
    e["requestsSent"] = p.requests_sent;
    e["requestsReceived"] = p.requests_received;
    e["responsesSent"] = p.responses_sent;
    e["responsesReceived"] = p.responses_received;
    e["totalRoundTripTime"] = p.total_rtt;
    // Left out when the pair has no current round-trip time.
    if (p.current_rtt) e["currentRoundTripTime"] = *p.current_rtt;
    e["priority"] = p.priority;
    report[id] = e;
    // When several pairs are marked selected, the last one in the snapshot wins.
    if (p.selected) selected_id = id;
  }
  {
    json::Json t = json::Json::object();
    t["id"] = "iceTransport";
    t["type"] = "transport";
    t["timestamp"] = ts;
    t["bytesSent"] = m.wire->bytes_sent.load();
    t["bytesReceived"] = m.wire->bytes_received.load();
    t["packetsSent"] = m.wire->packets_sent.load();
    t["packetsReceived"] = m.wire->packets_received.load();
    t["dtlsState"] = dtls::ToString(m.dtls_state);
    t["iceState"] = std::string(Name(m.ice_state));
    t["iceRole"] = m.wire->agent->GetRole() == ice::Role::kControlling ? "controlling" : "controlled";
    if (!selected_id.empty()) t["selectedCandidatePairId"] = selected_id;
    // Present only once DTLS has a selected SRTP profile.
    if (auto p = m.dtls->SelectedSrtpProfile()) t["srtpCipher"] = dtls::ToString(*p);
    report["iceTransport"] = t;
  }
  for (const auto& t : m.transceivers) {
    auto s = t->Sender();
    // Transceivers with no sender, or whose sender is not bound, get no outbound entry.
    if (!s || !s->bound_) continue;
    json::Json e = json::Json::object();
    std::string id = "outbound-rtp-" + std::to_string(s->ssrc_);
    e["id"] = id;
    e["type"] = "outbound-rtp";
    e["timestamp"] = ts;
    e["ssrc"] = s->ssrc_;
    e["kind"] = std::string(Name(t->kind_));
    e["mid"] = t->Mid();
    e["transportId"] = "iceTransport";
    e["packetsSent"] = s->packets_sent_.load();
    e["bytesSent"] = s->bytes_sent_.load();
    e["headerBytesSent"] = s->header_bytes_sent_.load();
    e["nackCount"] = s->nacks_received_.load();
    e["codecId"] = "codec-" + std::to_string(s->info_.payload_type);
    // The interceptor chain adds its own fields for this SSRC.
    m.chain->PopulateOutboundRTP(s->ssrc_, e);
    report[id] = e;
  }
  // Taken while the connection lock is still held, and kept until the return.
  base::LockGuard g2(m.streams_mu);
  for (const auto& [ssrc, st] : m.streams) {
    // Retransmission streams get no entry of their own; their SSRC and queue drops reach the chain
    // through the media stream's track below.
    if (st->rtx) continue;
    json::Json e = json::Json::object();
    std::string id = "inbound-rtp-" + std::to_string(ssrc);
    e["id"] = id;
    e["type"] = "inbound-rtp";
    e["timestamp"] = ts;
    e["ssrc"] = ssrc;
    e["kind"] = std::string(Name(st->transceiver->kind_));
    e["mid"] = st->transceiver->Mid();
    e["trackIdentifier"] = st->track ? st->track->ID() : "";
    e["transportId"] = "iceTransport";
    e["packetsReceived"] = st->packets.load();
    // Payload bytes only: 1200 bytes received with 120 header bytes report 1080.
    e["bytesReceived"] = st->bytes.load() - st->header_bytes.load();
    e["headerBytesReceived"] = st->header_bytes.load();
    e["lastPacketReceivedTimestamp"] = static_cast<double>(st->last_ms.load());
    e["codecId"] = "codec-" + std::to_string(st->info.payload_type);
    // Gives the chain the media SSRC, the track's RTX SSRC and its full-queue drop count, both 0
    // when the stream has no track.
    interceptor::InboundRTPStream in{ssrc, st->track ? st->track->RtxSSRC() : 0,
                                     st->track ? st->track->RtxDroppedQueueFull() : 0};
    m.chain->PopulateInboundRTP(in, e);
    report[id] = e;
  }
  return report;
}

}  // namespace streamhop::rtc::pc
