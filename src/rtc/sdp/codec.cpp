/*
 * Converts between a media section's rtpmap, fmtp and rtcp-fb attributes and a list of Codec
 * values, and negotiates a local codec list against a remote one. CodecsFromMedia reads codecs in
 * m= line order, and AddCodecs appends them back as attributes. NegotiateCodecs runs three passes
 * over the remote list: plain codecs first, then RED, then RTX, because each later kind refers to
 * payload types found earlier. The result keeps the remote order and payload types but carries the
 * local codec's settings.
 */
#include "rtc/sdp/codec.h"

#include <map>

#include "rtc/sdp/text.h"

namespace streamhop::rtc::sdp {

using namespace internal;

// Returns the text after the first '/', e.g. "VP8" for "video/VP8"; a mime type without a slash is
// returned whole.
std::string_view Codec::Encoding() const {
  std::string_view m = mime_type;
  size_t slash = m.find('/');
  return slash == std::string_view::npos ? m : m.substr(slash + 1);
}

bool MimeTypeIs(std::string_view mime_type, std::string_view expected) { return EqualsIgnoreCase(mime_type, expected); }

namespace {

struct StaticPayload {
  uint8_t pt;
  const char* kind;
  const char* encoding;
  uint32_t clock_rate;
};

// Payload types that need no rtpmap (RFC 3551).
constexpr StaticPayload kStaticPayloads[] = {
    {0, "audio", "PCMU", 8000},   {3, "audio", "GSM", 8000},    {4, "audio", "G723", 8000},
    {8, "audio", "PCMA", 8000},   {9, "audio", "G722", 8000},   {13, "audio", "CN", 8000},
    {18, "audio", "G729", 8000},  {26, "video", "JPEG", 90000}, {31, "video", "H261", 90000},
    {34, "video", "H263", 90000},
};

// Compares the part before the first '/'; a mime type with no slash has no kind.
bool IsKind(std::string_view mime, std::string_view kind) {
  size_t slash = mime.find('/');
  return slash != std::string_view::npos && EqualsIgnoreCase(mime.substr(0, slash), kind);
}

bool IsRtx(const Codec& c) { return EqualsIgnoreCase(c.Encoding(), "rtx"); }
bool IsRed(const Codec& c) { return EqualsIgnoreCase(c.Encoding(), "red"); }

// The payload types a RED fmtp ("111/111") names: empty when it names none, none when the
// fmtp is malformed.
std::optional<std::vector<uint8_t>> RedReferences(const Codec& c) {
  std::vector<uint8_t> out;
  std::string_view s = Trim(c.fmtp);
  if (s.empty()) return out;
  while (true) {
    size_t slash = s.find('/');
    // Each '/'-separated part is trimmed and parsed, and one part that ParseUint rejects makes the
    // whole fmtp malformed; "111/111" gives {111, 111}.
    auto pt = ParseUint<uint8_t>(Trim(s.substr(0, slash)), 127);
    if (!pt) return std::nullopt;
    out.push_back(*pt);
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  return out;
}

// Reads the apt fmtp parameter; the result is none when apt is missing or ParseUint rejects it.
std::optional<uint8_t> RtxApt(const Codec& c) {
  auto apt = FmtpParameter(ParseFmtpParameters(c.fmtp), "apt");
  if (!apt) return std::nullopt;
  return ParseUint<uint8_t>(*apt, 127);
}

// An audio codec with no channel count counts as mono, so rtpmap "PCMU/8000" matches
// "PCMU/8000/1".
uint16_t NormalizedChannels(const Codec& c) {
  return (c.channels == 0 && IsKind(c.mime_type, "audio")) ? 1 : c.channels;
}

// profile_idc and profile-iop of an H.264 profile-level-id (default 42001f: Baseline).
std::optional<std::string> H264Profile(const FmtpParameters& params) {
  // Only the first four hex digits are kept, so "42e01f" and "42E034" both give "42e0" and differ
  // only in level; a value that is not six hex digits makes the codec unmatchable.
  std::string plid = FmtpParameter(params, "profile-level-id").value_or("42001f");
  if (plid.size() != 6) return std::nullopt;
  for (char c : plid)
    if (!((c >= '0' && c <= '9') || (Lower(c) >= 'a' && Lower(c) <= 'f'))) return std::nullopt;
  return ToLower(plid.substr(0, 4));
}

// An empty value counts as absent.
std::string ParamOr(const FmtpParameters& params, std::string_view name, std::string_view def) {
  auto v = FmtpParameter(params, name);
  return v && !v->empty() ? *v : std::string(def);
}

// Mime types compare without case, while clock rate and normalized channels must be equal.
bool BaseMatch(const Codec& a, const Codec& b) {
  return MimeTypeIs(a.mime_type, b.mime_type) && a.clock_rate == b.clock_rate &&
         NormalizedChannels(a) == NormalizedChannels(b);
}

// Keeps, in local order, each local entry that the remote also lists, comparing type and parameter
// without case.
std::vector<RtcpFeedback> CommonFeedback(const std::vector<RtcpFeedback>& local,
                                         const std::vector<RtcpFeedback>& remote) {
  std::vector<RtcpFeedback> out;
  for (const auto& fb : local) {
    for (const auto& r : remote) {
      if (EqualsIgnoreCase(fb.type, r.type) && EqualsIgnoreCase(fb.parameter, r.parameter)) {
        out.push_back(fb);
        break;
      }
    }
  }
  return out;
}

}  // namespace

std::vector<Codec> CodecsFromMedia(const MediaDescription& media) {
  std::vector<Codec> out;
  auto rtpmaps = media.RtpMaps();
  auto fmtps = media.Fmtps();
  auto fbs = media.RtcpFbs();
  // Codecs follow the m= line's format order, and a format that ParseUint rejects is skipped.
  for (const std::string& format : media.media_name.formats) {
    auto pt = ParseUint<uint8_t>(format, 127);
    if (!pt) continue;
    Codec c;
    c.payload_type = *pt;
    bool found = false;
    // The first rtpmap for the payload type wins and the media kind is prefixed, so "opus/48000/2"
    // in an audio section gives "audio/opus" with 2 channels.
    for (const RtpMap& m : rtpmaps) {
      if (m.payload_type != *pt) continue;
      c.mime_type = media.Media() + "/" + m.encoding;
      c.clock_rate = m.clock_rate;
      // A channel count beyond the uint16_t range is stored as 0, the same as none given.
      c.channels = static_cast<uint16_t>(m.channels.value_or(0) > 0xffff ? 0 : m.channels.value_or(0));
      found = true;
      break;
    }
    // Without an rtpmap, only a static payload type of the same media kind is known; any other
    // format is dropped.
    if (!found) {
      for (const StaticPayload& s : kStaticPayloads) {
        if (s.pt == *pt && media.Media() == s.kind) {
          c.mime_type = std::string(s.kind) + "/" + s.encoding;
          c.clock_rate = s.clock_rate;
          found = true;
          break;
        }
      }
    }
    if (!found) continue;
    // Only the first fmtp for the payload type is used, and it is kept as text.
    for (const Fmtp& f : fmtps) {
      if (f.payload_type == *pt) {
        c.fmtp = f.parameters;
        break;
      }
    }
    // An rtcp-fb for "*" applies to every codec, and entries keep attribute order.
    for (const RtcpFb& fb : fbs)
      if (!fb.payload_type || *fb.payload_type == *pt) c.rtcp_feedback.push_back({fb.type, fb.parameter});
    out.push_back(std::move(c));
  }
  return out;
}

// Appends without clearing the section: for each codec, its payload type goes to the m= formats,
// followed by an rtpmap, its rtcp-fb lines and a non-empty fmtp. The channel count is written only
// when it is above 0.
void AddCodecs(MediaDescription& media, const std::vector<Codec>& codecs) {
  for (const Codec& c : codecs) {
    media.media_name.formats.push_back(std::to_string(c.payload_type));
    RtpMap map{c.payload_type, std::string(c.Encoding()), c.clock_rate, std::nullopt};
    if (c.channels > 0) map.channels = c.channels;
    media.AddAttribute("rtpmap", map.String());
    for (const RtcpFeedback& fb : c.rtcp_feedback)
      media.AddAttribute("rtcp-fb", RtcpFb{c.payload_type, fb.type, fb.parameter}.String());
    if (!c.fmtp.empty()) media.AddAttribute("fmtp", Fmtp{c.payload_type, c.fmtp}.String());
  }
}

bool CodecsMatch(const Codec& local, const Codec& remote) {
  if (!BaseMatch(local, remote)) return false;
  // BaseMatch already required equal mime types, so checking the local one suffices. H.264 needs
  // the same profile and the same packetization-mode, with a missing mode meaning "0".
  if (IsKind(local.mime_type, "video") && EqualsIgnoreCase(local.Encoding(), "h264")) {
    auto lp = ParseFmtpParameters(local.fmtp);
    auto rp = ParseFmtpParameters(remote.fmtp);
    auto lprof = H264Profile(lp);
    auto rprof = H264Profile(rp);
    if (!lprof || !rprof || *lprof != *rprof) return false;
    return ParamOr(lp, "packetization-mode", "0") == ParamOr(rp, "packetization-mode", "0");
  }
  // VP9 needs the same profile-id, with a missing one meaning "0".
  if (IsKind(local.mime_type, "video") && EqualsIgnoreCase(local.Encoding(), "vp9")) {
    return ParamOr(ParseFmtpParameters(local.fmtp), "profile-id", "0") ==
           ParamOr(ParseFmtpParameters(remote.fmtp), "profile-id", "0");
  }
  // Other codecs match on BaseMatch alone, with fmtp ignored.
  return true;
}

std::vector<Codec> NegotiateCodecs(const std::vector<Codec>& local, const std::vector<Codec>& remote) {
  constexpr size_t kNone = static_cast<size_t>(-1);
  // match[i] holds the local index for remote[i], or kNone; one local codec may serve several
  // remote ones.
  std::vector<size_t> match(remote.size(), kNone);  // index into local
  std::map<uint8_t, size_t> by_remote_pt;          // negotiated remote pt -> local index

  // Plain codecs first: RED and RTX refer to them.
  for (size_t i = 0; i < remote.size(); ++i) {
    const Codec& r = remote[i];
    if (IsRtx(r)) continue;
    if (IsRed(r)) {
      auto refs = RedReferences(r);
      // A RED with an empty fmtp is handled as a plain codec here, a RED naming codecs waits for
      // the second pass, and a malformed one is never matched.
      if (!refs || !refs->empty()) continue;
    }
    // Local RTX waits for the third pass; otherwise the first matching local codec in local order
    // wins.
    for (size_t li = 0; li < local.size(); ++li) {
      if (IsRtx(local[li])) continue;
      if (CodecsMatch(local[li], r)) {
        match[i] = li;
        // emplace keeps the first mapping when the remote lists a payload type twice.
        by_remote_pt.emplace(r.payload_type, li);
        break;
      }
    }
  }
  // RED naming codecs: every named codec negotiated and, where the local RED names codecs,
  // among those.
  for (size_t i = 0; i < remote.size(); ++i) {
    const Codec& r = remote[i];
    if (!IsRed(r)) continue;
    auto refs = RedReferences(r);
    if (!refs || refs->empty()) continue;
    for (size_t li = 0; li < local.size(); ++li) {
      if (!IsRed(local[li]) || !BaseMatch(local[li], r)) continue;
      // A malformed local fmtp reads as naming nothing, which places no limit.
      auto lrefs = RedReferences(local[li]).value_or(std::vector<uint8_t>{});
      bool ok = true;
      for (uint8_t pt : *refs) {
        auto it = by_remote_pt.find(pt);
        // Each named payload type must already be negotiated, and not to a local RED, so RED
        // cannot wrap RED. Example: remote RED "111/111", with remote 111 matched to local opus
        // 109, passes when the local RED fmtp is empty or names 109.
        if (it == by_remote_pt.end() || IsRed(local[it->second])) {
          ok = false;
          break;
        }
        if (!lrefs.empty()) {
          uint8_t local_pt = local[it->second].payload_type;
          bool named = false;
          for (uint8_t l : lrefs) named = named || l == local_pt;
          if (!named) {
            ok = false;
            break;
          }
        }
      }
      if (ok) {
        match[i] = li;
        // Recorded so that an RTX in the third pass can point at this RED.
        by_remote_pt.emplace(r.payload_type, li);
        break;
      }
    }
  }
  // RTX: its apt must name a negotiated codec whose local match has an RTX of its own.
  for (size_t i = 0; i < remote.size(); ++i) {
    const Codec& r = remote[i];
    if (!IsRtx(r)) continue;
    auto apt = RtxApt(r);
    if (!apt) continue;
    auto it = by_remote_pt.find(*apt);
    if (it == by_remote_pt.end()) continue;
    // Example: remote 97 has apt=96 and remote 96 matched local VP8 100, so a local RTX whose apt
    // is 100 is taken.
    uint8_t local_primary = local[it->second].payload_type;
    for (size_t li = 0; li < local.size(); ++li) {
      if (!IsRtx(local[li]) || !BaseMatch(local[li], r)) continue;
      auto lapt = RtxApt(local[li]);
      if (lapt && *lapt == local_primary) {
        // RTX is not entered in by_remote_pt, so no other codec can refer to it.
        match[i] = li;
        break;
      }
    }
  }

  std::vector<Codec> out;
  for (size_t i = 0; i < remote.size(); ++i) {
    if (match[i] == kNone) continue;
    const Codec& r = remote[i];
    // The local codec is copied and given the remote payload type; RTX and RED take the remote
    // fmtp because it names remote payload types.
    Codec c = local[match[i]];
    c.payload_type = r.payload_type;
    if (IsRtx(r) || IsRed(r)) c.fmtp = r.fmtp;
    c.rtcp_feedback = CommonFeedback(c.rtcp_feedback, r.rtcp_feedback);
    out.push_back(std::move(c));
  }
  return out;
}

// Reads the remote codecs from their media section, then negotiates against them.
std::vector<Codec> NegotiateCodecs(const std::vector<Codec>& local, const MediaDescription& remote) {
  return NegotiateCodecs(local, CodecsFromMedia(remote));
}

}  // namespace streamhop::rtc::sdp
