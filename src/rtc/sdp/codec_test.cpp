/*
 * Tests codec extraction from media sections, pairwise codec matching, answer negotiation and
 * codec writing, against parsed fixture offers and hand-built sections. Fixture parses a testdata
 * file and Pts reduces a codec list to its payload types, so negotiation results compare as
 * ordered number lists. The builder helpers give one local codec set; H264With varies only the
 * fmtp, so each match case changes a single parameter. Rtx's apt=98 names H264's payload type,
 * which is what lets the two pair up during negotiation.
 */
#include "rtc/sdp/codec.h"

#include <gtest/gtest.h>

#include "base/testing/data.h"

using namespace streamhop::rtc::sdp;

namespace {

// The codec set the service registers.
Codec Opus() { return {111, "audio/opus", 48000, 2, "stereo=1;sprop-stereo=1;minptime=20;maxptime=20;ptime=20", {}}; }
// The fmtp names payload type 111, Opus's, for both redundant blocks; in an answer the remote
// RED's fmtp is used instead of this one.
Codec RedOpus() { return {63, "audio/red", 48000, 2, "111/111", {}}; }
// Mode-0 constrained-baseline H.264 with four feedback entries; negotiation keeps only the entries
// the remote also lists.
Codec H264() {
  return {98,
          "video/H264",
          90000,
          0,
          "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f",
          {{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}}};
}
Codec Rtx() { return {99, "video/rtx", 90000, 0, "apt=98", {}}; }

// Only the fmtp changes, so payload type 98, clock rate and feedback stay those of H264().
Codec H264With(std::string fmtp) {
  Codec c = H264();
  c.fmtp = std::move(fmtp);
  return c;
}

// A failed parse stops the test at value() instead of letting it go on with an empty description.
SessionDescription Fixture(const char* name) {
  return SessionDescription::Parse(streamhop::base::testing::ReadTestdata(name)).value();
}

// Keeps list order, so comparisons also check the order negotiation returns.
std::vector<uint8_t> Pts(const std::vector<Codec>& codecs) {
  std::vector<uint8_t> out;
  for (const auto& c : codecs) out.push_back(c.payload_type);
  return out;
}

}  // namespace

// The audio section yields 8 codecs and the video section 19, in m= line order; the indexes used
// below (3 for PCMU, 10 for a mode-1 H.264, 18 for ulpfec) depend on the fixture's format order.
TEST(CodecTest, CodecsFromChromiumSections) {
  SessionDescription sd = Fixture("chromium_offer.sdp");
  auto audio = CodecsFromMedia(sd.media[0]);
  ASSERT_EQ(audio.size(), 8u);
  EXPECT_EQ(audio[0], (Codec{111, "audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {{"transport-cc", ""}}}));
  EXPECT_EQ(audio[1], (Codec{63, "audio/red", 48000, 2, "111/111", {}}));
  EXPECT_EQ(audio[3].mime_type, "audio/PCMU");
  // PCMU's rtpmap gives no channel count, so channels stays 0 rather than 1; CodecsMatch treats
  // the absent count as one.
  EXPECT_EQ(audio[3].channels, 0);

  auto video = CodecsFromMedia(sd.media[1]);
  ASSERT_EQ(video.size(), 19u);
  EXPECT_EQ(video[0].mime_type, "video/VP8");
  EXPECT_EQ(video[0].Encoding(), "VP8");
  // Feedback entries appear in the order of the fixture's rtcp-fb lines.
  EXPECT_EQ(video[0].rtcp_feedback,
            (std::vector<RtcpFeedback>{
                {"goog-remb", ""}, {"transport-cc", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}}));
  // RTX carries its associated payload type in the fmtp and has no feedback of its own.
  EXPECT_EQ(video[1], (Codec{97, "video/rtx", 90000, 0, "apt=96", {}}));
  EXPECT_EQ(video[10].fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  EXPECT_EQ(video[18].mime_type, "video/ulpfec");
}

TEST(CodecTest, StaticPayloadTypesWildcardFeedbackAndUnknownFormats) {
  auto sd = SessionDescription::Parse(
                "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
                "m=audio 9 RTP/AVP 0 8 77 x 96\r\na=rtcp-fb:* nack\r\na=rtpmap:96 opus/48000/2\r\na=rtcp-fb:96 "
                "transport-cc\r\n")
                .value();
  auto codecs = CodecsFromMedia(sd.media[0]);
  // The wildcard rtcp-fb line comes before the payload-specific one, so codec 96 gets nack first
  // and then transport-cc.
  ASSERT_EQ(codecs.size(), 3u);  // 77 has no rtpmap and no static meaning; x is no payload type
  // Payload type 0 has no rtpmap line; its name and 8000 Hz clock come from the static payload
  // table.
  EXPECT_EQ(codecs[0].mime_type, "audio/PCMU");
  EXPECT_EQ(codecs[0].clock_rate, 8000u);
  EXPECT_EQ(codecs[1].mime_type, "audio/PCMA");
  EXPECT_EQ(codecs[0].rtcp_feedback, (std::vector<RtcpFeedback>{{"nack", ""}}));
  EXPECT_EQ(codecs[2].rtcp_feedback, (std::vector<RtcpFeedback>{{"nack", ""}, {"transport-cc", ""}}));
}

// Each case differs from the local codec in one property; payload type and fmtp parameters outside
// the listed ones never change the result.
TEST(CodecTest, MatchTable) {
  struct Case {
    const char* name;
    Codec local;
    Codec remote;
    bool match;
  };
  // For H.264 the profile-level-id is six hex digits: cases that differ only in the last two still
  // match, while a change in the middle two (e01f vs 001f) does not; an empty fmtp counts as
  // 42001f, and too few digits or a non-hex digit never match.
  const Case cases[] = {
      {"opus, other fmtp and pt", Opus(), {109, "audio/OPUS", 48000, 2, "useinbandfec=1", {}}, true},
      {"opus clock rate", Opus(), {109, "audio/opus", 16000, 2, "", {}}, false},
      {"opus channels", Opus(), {109, "audio/opus", 48000, 1, "", {}}, false},
      {"audio channels absent means one", {0, "audio/PCMU", 8000, 0, "", {}}, {0, "audio/pcmu", 8000, 1, "", {}}, true},
      {"kind differs", {96, "video/red", 90000, 0, "", {}}, {96, "audio/red", 90000, 0, "", {}}, false},
      {"h264 same", H264(), H264With("profile-level-id=42e01f;packetization-mode=0"), true},
      {"h264 level differs", H264(), H264With("profile-level-id=42e034;packetization-mode=0"), true},
      {"h264 hex case", H264(), H264With("profile-level-id=42E01F"), true},
      {"h264 baseline vs constrained baseline", H264(), H264With("profile-level-id=42001f;packetization-mode=0"),
       false},
      {"h264 constrained high", H264(), H264With("profile-level-id=640c1f;packetization-mode=0"), false},
      {"h264 constrained high both", H264With("profile-level-id=640c1f"), H264With("profile-level-id=640c34"), true},
      {"h264 packetization-mode 0 vs 1", H264(), H264With("profile-level-id=42e01f;packetization-mode=1"), false},
      {"h264 packetization-mode absent is 0", H264(), H264With("profile-level-id=42e01f"), true},
      {"h264 profile absent is 42001f", H264With("profile-level-id=42001f"), H264With(""), true},
      {"h264 malformed profile", H264(), H264With("profile-level-id=42e0"), false},
      {"h264 non-hex profile", H264(), H264With("profile-level-id=42g01f"), false},
      {"vp9 profile 0 default",
       {98, "video/VP9", 90000, 0, "", {}},
       {98, "video/VP9", 90000, 0, "profile-id=0", {}},
       true},
      {"vp9 profile 0 vs 2",
       {98, "video/VP9", 90000, 0, "profile-id=0", {}},
       {100, "video/VP9", 90000, 0, "profile-id=2", {}},
       false},
      {"vp8 ignores fmtp", {96, "video/VP8", 90000, 0, "", {}}, {120, "video/vp8", 90000, 0, "max-fs=12288", {}}, true},
  };
  // The case name is streamed into the failure message, so a failing row identifies itself.
  for (const Case& c : cases) EXPECT_EQ(CodecsMatch(c.local, c.remote), c.match) << c.name;
}

TEST(CodecTest, NegotiateAgainstChromiumOffer) {
  SessionDescription sd = Fixture("chromium_offer.sdp");
  // Audio: Opus and RED in the offer's order and payload types, with the local parameters.
  auto audio = NegotiateCodecs({Opus(), RedOpus()}, sd.media[0]);
  ASSERT_EQ(Pts(audio), (std::vector<uint8_t>{111, 63}));
  EXPECT_EQ(audio[0].fmtp, Opus().fmtp);
  // The local Opus lists no feedback, so the intersection is empty although the offer lists
  // transport-cc.
  EXPECT_TRUE(audio[0].rtcp_feedback.empty());  // transport-cc is not ours
  // RED takes the remote fmtp, whose payload types here equal the local ones because the offer
  // also uses 111 for Opus.
  EXPECT_EQ(audio[1].fmtp, "111/111");

  // Video: the local constrained-baseline, mode-0 H.264 matches only 108; its RTX 109.
  auto video = NegotiateCodecs({H264(), Rtx()}, sd.media[1]);
  ASSERT_EQ(Pts(video), (std::vector<uint8_t>{108, 109}));
  EXPECT_EQ(video[0].mime_type, "video/H264");
  EXPECT_EQ(video[0].rtcp_feedback,
            (std::vector<RtcpFeedback>{{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}}));
  // The RTX fmtp is the remote's, so apt points at the offer's H.264 payload type 108, not the
  // local 98.
  EXPECT_EQ(video[1].fmtp, "apt=108");

  // Without a local RTX, no RTX is negotiated.
  EXPECT_EQ(Pts(NegotiateCodecs({H264()}, sd.media[1])), (std::vector<uint8_t>{108}));
  // Mode 1 matches 106 (constrained baseline) but not 102 (baseline).
  EXPECT_EQ(Pts(NegotiateCodecs({H264With("packetization-mode=1;profile-level-id=42e01f"), Rtx()}, sd.media[1])),
            (std::vector<uint8_t>{106, 107}));
  // Constrained high and video RED/ulpfec with an RTX for RED.
  std::vector<Codec> local = {
      {100, "video/H264", 90000, 0, "packetization-mode=1;profile-level-id=640c34", {}},
      {101, "video/rtx", 90000, 0, "apt=100", {}},
      {116, "video/red", 90000, 0, "", {}},
      {117, "video/rtx", 90000, 0, "apt=116", {}},
      {118, "video/ulpfec", 90000, 0, "", {}},
  };
  // The local RTX 101 pairs with the local H.264 100, so the offer's RTX 113 for 112 is taken;
  // RED, its RTX and ulpfec keep the offer's numbers 116 to 118.
  EXPECT_EQ(Pts(NegotiateCodecs(local, sd.media[1])), (std::vector<uint8_t>{112, 113, 116, 117, 118}));
}

TEST(CodecTest, NegotiateAgainstFirefoxOffer) {
  SessionDescription sd = Fixture("firefox_offer.sdp");
  auto audio = NegotiateCodecs({Opus(), RedOpus()}, sd.media[0]);
  // Only the offer's Opus at 109 survives; the local RED yields no codec against this offer.
  EXPECT_EQ(Pts(audio), (std::vector<uint8_t>{109}));
  // 97 has no packetization-mode (0) and 42e01f: ours; its RTX 98.
  auto video = NegotiateCodecs({H264(), Rtx()}, sd.media[1]);
  ASSERT_EQ(Pts(video), (std::vector<uint8_t>{97, 98}));
  EXPECT_EQ(video[1].fmtp, "apt=97");
  // All four local feedback entries are also listed by the offer, so none is dropped.
  EXPECT_EQ(video[0].rtcp_feedback.size(), 4u);
}

// RTX and RED are kept only when the codecs their fmtp names are negotiated; results keep the
// remote list's order and payload types throughout.
TEST(CodecTest, RtxAndRedFollowTheCodecsTheyName) {
  struct Case {
    const char* name;
    std::vector<Codec> local;
    std::vector<Codec> remote;
    std::vector<uint8_t> negotiated;
  };
  Codec remote_h264 = H264With("profile-level-id=42e01f");
  remote_h264.payload_type = 126;
  Codec other_h264 = H264With("profile-level-id=42001f");
  other_h264.payload_type = 102;
  auto rtx = [](uint8_t pt, std::string fmtp) { return Codec{pt, "video/rtx", 90000, 0, std::move(fmtp), {}}; };
  Codec remote_opus{109, "audio/opus", 48000, 2, "", {}};
  Codec remote_g722{9, "audio/G722", 8000, 0, "", {}};
  auto red = [](uint8_t pt, std::string fmtp) { return Codec{pt, "audio/red", 48000, 2, std::move(fmtp), {}}; };
  const Case cases[] = {
      {"rtx apt to a negotiated codec", {H264(), Rtx()}, {remote_h264, rtx(127, "apt=126")}, {126, 127}},
      {"rtx listed before its codec", {H264(), Rtx()}, {rtx(127, "apt=126"), remote_h264}, {127, 126}},
      {"rtx apt to a codec not negotiated", {H264(), Rtx()}, {remote_h264, other_h264, rtx(103, "apt=102")}, {126}},
      {"rtx apt to no codec", {H264(), Rtx()}, {remote_h264, rtx(103, "apt=55")}, {126}},
      {"rtx without apt", {H264(), Rtx()}, {remote_h264, rtx(103, "rtx-time=3000")}, {126}},
      {"local rtx for another codec",
       {H264(), {99, "video/rtx", 90000, 0, "apt=96", {}}},
       {remote_h264, rtx(127, "apt=126")},
       {126}},
      {"red naming a negotiated codec", {Opus(), RedOpus()}, {red(63, "109/109"), remote_opus}, {63, 109}},
      {"red naming a codec not negotiated", {Opus(), RedOpus()}, {remote_opus, remote_g722, red(63, "109/9")}, {109}},
      {"red naming a codec the local red does not",
       {Opus(), {0, "audio/PCMU", 8000, 0, "", {}}, RedOpus()},
       {remote_opus, {0, "audio/PCMU", 8000, 0, "", {}}, red(63, "0/0")},
       {109, 0}},
      {"red naming itself", {Opus(), RedOpus()}, {remote_opus, red(63, "63/63")}, {109}},
      {"red without local red", {Opus()}, {remote_opus, red(63, "109/109")}, {109}},
      {"red with malformed fmtp", {Opus(), RedOpus()}, {remote_opus, red(63, "109/x")}, {109}},
      {"red without fmtp", {Opus(), RedOpus()}, {remote_opus, red(63, "")}, {109, 63}},
  };
  for (const Case& c : cases) EXPECT_EQ(Pts(NegotiateCodecs(c.local, c.remote)), c.negotiated) << c.name;

  // The RTX and RED lines of the answer keep the remote numbering.
  auto r = NegotiateCodecs({Opus(), RedOpus()}, {remote_opus, red(63, "109/109")});
  // The answer's RED fmtp keeps the remote Opus number 109 rather than the local 111.
  EXPECT_EQ(r.at(1).fmtp, "109/109");
}

// Formats follow the given codec order; each codec gets its rtpmap, then its rtcp-fb lines, then
// its fmtp. The rtpmap adds channels only when nonzero (rtx/90000 vs opus/48000/2), and the
// section's video kind is not checked against the Opus codec.
TEST(CodecTest, AddCodecsWritesChromiumStyleLines) {
  MediaDescription m;
  m.media_name = {"video", 9, std::nullopt, "UDP/TLS/RTP/SAVPF", {}};
  AddCodecs(m, {H264(), Rtx(), Opus()});
  EXPECT_EQ(m.media_name.formats, (std::vector<std::string>{"98", "99", "111"}));
  std::vector<std::string> lines;
  for (const auto& a : m.attributes) lines.push_back(a.String());
  EXPECT_EQ(lines,
            (std::vector<std::string>{"rtpmap:98 H264/90000", "rtcp-fb:98 goog-remb", "rtcp-fb:98 ccm fir",
                                      "rtcp-fb:98 nack", "rtcp-fb:98 nack pli",
                                      "fmtp:98 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f",
                                      "rtpmap:99 rtx/90000", "fmtp:99 apt=98", "rtpmap:111 opus/48000/2",
                                      "fmtp:111 stereo=1;sprop-stereo=1;minptime=20;maxptime=20;ptime=20"}));
  // What was written reads back as the same codecs.
  auto back = CodecsFromMedia(m);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0], H264());
  EXPECT_EQ(back[1], Rtx());
}
