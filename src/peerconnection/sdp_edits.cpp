/*
 * Rewrites parsed session descriptions. It finds Opus in each audio section through its rtpmap,
 * then either merges fmtp parameters into that payload type or adds an rtcp-fb nack line.
 * Parameters pass through an ordered name-to-value map, so a merged fmtp line comes out sorted by
 * name with one entry per name. New lines go right after the codec's rtpmap, the result is
 * marshalled back to text, and a parse failure is wrapped as failed to parse SDP.
 */
#include "peerconnection/sdp_edits.h"

#include <cctype>

namespace streamhop::peerconnection {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // Casting to unsigned char keeps tolower defined for bytes above 127.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Inserts a right after the first rtpmap of that payload type, else at the end.
void InsertAfterRtpMap(rtc::sdp::MediaDescription& media, const std::string& payloadType, rtc::sdp::Attribute a) {
  const std::string prefix = payloadType + " ";
  media.InsertAttributeAfter(
      [&](const rtc::sdp::Attribute& x) { return x.key == "rtpmap" && StartsWith(x.value, prefix); }, std::move(a));
}

base::Result<rtc::sdp::SessionDescription> Parse(std::string_view sdpStr) {
  auto sd = rtc::sdp::SessionDescription::Parse(sdpStr);
  if (!sd) return base::FailWrap("failed to parse SDP", sd.error());
  return sd;
}

}  // namespace

std::string findCodecPayloadType(const rtc::sdp::MediaDescription& media, std::string_view codecName) {
  // The trailing slash makes the match exact on the encoding name: "opus/48000/2" matches and
  // "opusx/48000/2" does not. Capitals on either side are folded.
  const std::string want = Lower(codecName) + "/";
  for (const auto& a : media.attributes) {
    if (a.key != "rtpmap") continue;
    auto blank = a.value.find(' ');
    if (blank == std::string::npos) continue;
    // For "111 opus/48000/2" the blank is at index 3, so "111" is returned.
    if (StartsWith(Lower(std::string_view(a.value).substr(blank + 1)), want)) return a.value.substr(0, blank);
  }
  return "";
}

FmtpParams parseFmtpParams(std::string_view params) {
  FmtpParams out;
  while (true) {
    auto semi = params.find(';');
    std::string_view item = Trim(params.substr(0, semi));
    if (!item.empty()) {
      // An item without "=" is a bare name with an empty value. Only the first "=" splits, so
      // "apt=98=x" gives apt the value "98=x", and a later duplicate name overwrites an earlier
      // one.
      auto eq = item.find('=');
      if (eq == std::string_view::npos) out[std::string(item)] = "";
      else out[std::string(Trim(item.substr(0, eq)))] = std::string(Trim(item.substr(eq + 1)));
    }
    if (semi == std::string_view::npos) break;
    params.remove_prefix(semi + 1);
  }
  return out;
}

std::string formatFmtpParams(const FmtpParams& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += ";";
    out += name;
    // Empty values are written bare, so "cbr=" comes back as "cbr".
    if (!value.empty()) out += "=" + value;
  }
  return out;
}

void updateOrAddFmtp(rtc::sdp::MediaDescription& media, const std::string& payloadType, std::string_view fmtpParams) {
  // The trailing blank keeps payload type 11 from matching "fmtp:111 ...".
  const std::string prefix = payloadType + " ";
  for (auto& a : media.attributes) {
    if (a.key != "fmtp" || !StartsWith(a.value, prefix)) continue;
    FmtpParams merged = parseFmtpParams(std::string_view(a.value).substr(prefix.size()));
    // Incoming values overwrite existing ones of the same name, and only the first matching fmtp
    // line is merged.
    for (auto& [name, value] : parseFmtpParams(fmtpParams)) merged[name] = value;
    a.value = prefix + formatFmtpParams(merged);
    a.has_value = true;
    return;
  }
  // When there is no fmtp line yet, the new one carries fmtpParams as given, neither parsed nor
  // sorted.
  InsertAfterRtpMap(media, payloadType, rtc::sdp::Attribute("fmtp", prefix + std::string(fmtpParams)));
}

void modifyAudioCodecParams(rtc::sdp::SessionDescription& sd, std::string_view codecName, std::string_view fmtpParams) {
  for (auto& m : sd.media) {
    if (m.Media() != "audio") continue;
    std::string pt = findCodecPayloadType(m, codecName);
    if (!pt.empty()) updateOrAddFmtp(m, pt, fmtpParams);
  }
}

base::Result<std::string> ModifyOpusParams(std::string_view sdpStr, std::string_view fmtpParams) {
  auto sd = Parse(sdpStr);
  if (!sd) return base::Fail(sd.error());
  modifyAudioCodecParams(*sd, "opus", fmtpParams);
  return sd->Marshal();
}

base::Result<std::string> AddAudioNackFeedback(std::string_view sdpStr) {
  auto sd = Parse(sdpStr);
  if (!sd) return base::Fail(sd.error());
  for (auto& m : sd->media) {
    if (m.Media() != "audio") continue;
    std::string pt = findCodecPayloadType(m, "opus");
    if (pt.empty()) continue;
    const std::string value = pt + " nack";
    bool has = false;
    // Only an exact "<pt> nack" counts, so "111 nack pli" does not.
    for (const auto& a : m.attributes) has |= a.key == "rtcp-fb" && a.value == value;
    if (has) continue;
    InsertAfterRtpMap(m, pt, rtc::sdp::Attribute("rtcp-fb", value));
  }
  return sd->Marshal();
}

}  // namespace streamhop::peerconnection
