/*
 * Keeps the media engine's registrations in flat lists tagged by media kind and derives each
 * per-kind view on request. Codec lists get the kind's registered feedback merged in, and a
 * caller's codec preferences are completed from the matching engine codec. Header extensions are
 * numbered from one list of URIs shared by all kinds. Because feedback is merged at read time,
 * feedback registered after a codec still reaches it. NewPeerConnection builds a connection and
 * initialises it against this API's engines.
 */
#include "rtc/pc/api.h"

#include <algorithm>
#include <cctype>

#include "rtc/pc/peer_connection.h"

namespace streamhop::rtc::pc {

namespace {
std::string Lower(std::string s) {
  // Goes through unsigned char because std::tolower is undefined for negative char values.
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}
}  // namespace

base::Status MediaEngine::RegisterCodec(RTPCodecParameters codec, MediaKind kind) {
  if (codec.capability.mime_type.empty()) return base::Fail("codec has no MIME type");
  for (auto& e : codecs_) {
    // Duplicates are keyed by payload type and kind, so one payload type may be registered once
    // per kind.
    if (e.codec.payload_type == codec.payload_type && e.kind == kind) {
      e.codec = codec;  // a re-registration replaces
      return {};
    }
  }
  codecs_.push_back({std::move(codec), kind});
  return {};
}

void MediaEngine::RegisterFeedback(sdp::RtcpFeedback fb, MediaKind kind) {
  feedback_.emplace_back(std::move(fb), kind);
}

base::Status MediaEngine::RegisterHeaderExtension(RTPHeaderExtensionCapability ext, MediaKind kind) {
  for (const auto& [uri, k] : extensions_)
    if (uri == ext.uri && k == kind) return {};
  extensions_.emplace_back(ext.uri, kind);
  return {};
}

std::vector<RTPCodecParameters> MediaEngine::Codecs(MediaKind kind) const {
  std::vector<RTPCodecParameters> out;
  for (const auto& e : codecs_) {
    if (e.kind != kind) continue;
    RTPCodecParameters c = e.codec;
    for (const auto& [fb, k] : feedback_) {
      if (k != kind) continue;
      bool have = false;
      // This also sees feedback pushed on earlier rounds, so feedback registered twice is added
      // once.
      for (const auto& f : c.capability.rtcp_feedback) have |= f == fb;
      // Retransmission and FEC streams take no feedback of their own; RED carries the media
      // codec's packets and takes it like them.
      auto mime = Lower(c.capability.mime_type);
      if (!have && mime.find("/rtx") == std::string::npos && mime.find("/ulpfec") == std::string::npos)
        c.capability.rtcp_feedback.push_back(fb);
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<RTPCodecParameters> MediaEngine::Preferred(std::vector<RTPCodecParameters> prefs, MediaKind kind) const {
  auto engine = Codecs(kind);
  for (auto& p : prefs) {
    const RTPCodecParameters* match = nullptr;
    for (const auto& e : engine) {
      const auto &a = e.capability, &b = p.capability;
      if (Lower(a.mime_type) != Lower(b.mime_type) || a.clock_rate != b.clock_rate || a.channels != b.channels ||
          a.sdp_fmtp_line != b.sdp_fmtp_line)
        continue;
      // The same format under two payload types: the one the preference names.
      if (!match || e.payload_type == p.payload_type) match = &e;
      if (e.payload_type == p.payload_type) break;
    }
    if (!match) continue;
    for (const auto& fb : match->capability.rtcp_feedback) {
      bool have = false;
      for (const auto& f : p.capability.rtcp_feedback) have |= f == fb;
      if (!have) p.capability.rtcp_feedback.push_back(fb);
    }
  }
  return prefs;
}

std::vector<interceptor::RTPHeaderExtension> MediaEngine::HeaderExtensions(MediaKind kind) const {
  // Ids are shared across kinds so that a BUNDLE transport sees one mapping.
  std::vector<interceptor::RTPHeaderExtension> out;
  std::vector<std::string> all;
  for (const auto& [uri, k] : extensions_)
    if (std::find(all.begin(), all.end(), uri) == all.end()) all.push_back(uri);
  for (const auto& [uri, k] : extensions_) {
    if (k != kind) continue;
    // Example: registering (A, audio), (B, video), (A, video) gives all = [A, B], so video offers
    // A=1, B=2 and audio offers A=1.
    int id = static_cast<int>(std::find(all.begin(), all.end(), uri) - all.begin()) + 1;
    out.push_back({uri, id});
  }
  return out;
}

base::Result<std::shared_ptr<PeerConnection>> API::NewPeerConnection(const Configuration& config) const {
  std::shared_ptr<PeerConnection> pc(new PeerConnection());
  auto st = pc->Init(*this, config);
  // On a failed Init the new connection is dropped and only its error is returned.
  if (!st) return base::Fail(st.error());
  return pc;
}

}  // namespace streamhop::rtc::pc
