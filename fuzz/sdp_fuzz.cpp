// Parses arbitrary text as SDP and as an ICE candidate, runs the typed accessors and codec
// negotiation, and checks that writing what parsed is stable.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "rtc/sdp/candidate.h"
#include "rtc/sdp/codec.h"
#include "rtc/sdp/jsep.h"
#include "rtc/sdp/sdp.h"

using namespace streamhop::rtc::sdp;

namespace {

const std::vector<Codec>& LocalCodecs() {
  static const std::vector<Codec> codecs = {
      {111, "audio/opus", 48000, 2, "minptime=20;useinbandfec=1", {}},
      {63, "audio/red", 48000, 2, "111/111", {}},
      {98,
       "video/H264",
       90000,
       0,
       "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f",
       {{"nack", ""}, {"nack", "pli"}}},
      {99, "video/rtx", 90000, 0, "apt=98", {}},
      {100, "video/VP9", 90000, 0, "profile-id=0", {}},
  };
  return codecs;
}

void Accessors(const AttributeList& a) {
  (void)a.Mid();
  (void)a.Msids();
  (void)a.Ssrcs();
  (void)a.SsrcGroups();
  (void)a.RtpMaps();
  (void)a.Fmtps();
  (void)a.RtcpFbs();
  (void)a.ExtMaps();
  (void)a.GetDirection();
  (void)a.IceOptions();
  (void)a.Fingerprints();
  (void)a.Setup();
  (void)a.Groups();
  (void)a.BundleGroup();
  (void)a.MsidSemantics();
  for (const Candidate& c : a.Candidates()) {
    // A candidate that parsed writes back to a text that parses to the same candidate.
    auto back = ParseCandidate(c.String());
    FUZZ_CHECK(back && *back == c);
  }
  for (const Fmtp& f : a.Fmtps()) (void)FormatFmtpParameters(ParseFmtpParameters(f.parameters));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto c = ParseCandidate(text)) {
    auto back = ParseCandidate(c->String());
    FUZZ_CHECK(back && *back == *c);
  }

  auto sd = SessionDescription::Parse(text);
  if (!sd) return 0;
  Accessors(*sd);
  for (const MediaDescription& m : sd->media) {
    Accessors(m);
    auto negotiated = NegotiateCodecs(LocalCodecs(), m);
    MediaDescription answer = RejectMediaSection(m);
    AddCodecs(answer, negotiated);
    (void)AnswerDirection(m.GetDirection().value_or(Direction::kSendRecv));
    if (auto role = m.Setup()) (void)AnswerSetupRole(*role);
    (void)NegotiateHeaderExtensions(m.ExtMaps(), m.ExtMaps());
  }

  // Writing is stable: what was written parses to the same description.
  std::string out = sd->Marshal();
  auto again = SessionDescription::Parse(out);
  FUZZ_CHECK(again && *again == *sd && again->Marshal() == out);
  return 0;
}
