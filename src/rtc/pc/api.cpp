#include "rtc/pc/api.h"

#include <algorithm>
#include <cctype>

#include "rtc/pc/peer_connection.h"

namespace streamhop::rtc::pc {

namespace {
std::string Lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}
}  // namespace

base::Status MediaEngine::RegisterCodec(RTPCodecParameters codec, MediaKind kind) {
  if (codec.Capability.MimeType.empty()) return base::Fail("codec has no MIME type");
  for (auto& e : codecs_) {
    if (e.codec.PayloadType == codec.PayloadType && e.kind == kind) {
      e.codec = codec;  // a re-registration replaces
      return {};
    }
  }
  codecs_.push_back({std::move(codec), kind});
  return {};
}

void MediaEngine::RegisterFeedback(RTCPFeedback fb, MediaKind kind) { feedback_.emplace_back(std::move(fb), kind); }

base::Status MediaEngine::RegisterHeaderExtension(RTPHeaderExtensionCapability ext, MediaKind kind) {
  for (const auto& [uri, k] : extensions_)
    if (uri == ext.URI && k == kind) return {};
  extensions_.emplace_back(ext.URI, kind);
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
      for (const auto& f : c.Capability.RTCPFeedback) have |= f == fb;
      // Retransmission and FEC streams take no feedback of their own; RED carries the media
      // codec's packets and takes it like them.
      auto mime = Lower(c.Capability.MimeType);
      if (!have && mime.find("/rtx") == std::string::npos && mime.find("/ulpfec") == std::string::npos)
        c.Capability.RTCPFeedback.push_back(fb);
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
      const auto &a = e.Capability, &b = p.Capability;
      if (Lower(a.MimeType) != Lower(b.MimeType) || a.ClockRate != b.ClockRate || a.Channels != b.Channels ||
          a.SDPFmtpLine != b.SDPFmtpLine)
        continue;
      // The same format under two payload types: the one the preference names.
      if (!match || e.PayloadType == p.PayloadType) match = &e;
      if (e.PayloadType == p.PayloadType) break;
    }
    if (!match) continue;
    for (const auto& fb : match->Capability.RTCPFeedback) {
      bool have = false;
      for (const auto& f : p.Capability.RTCPFeedback) have |= f == fb;
      if (!have) p.Capability.RTCPFeedback.push_back(fb);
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
    int id = static_cast<int>(std::find(all.begin(), all.end(), uri) - all.begin()) + 1;
    out.push_back({uri, id});
  }
  return out;
}

base::Result<std::shared_ptr<PeerConnection>> API::NewPeerConnection(const Configuration& config) const {
  std::shared_ptr<PeerConnection> pc(new PeerConnection());
  auto st = pc->Init(*this, config);
  if (!st) return base::Fail(st.error());
  return pc;
}

}  // namespace streamhop::rtc::pc
