/*
 * Tests the offer and answer helpers: a golden offer with exact line order and a parse round trip,
 * sending and non-sending sections, an answer assembled from a fixture offer as a caller would,
 * rejection, and tables for direction, setup role, header extensions and origin ids. Transport
 * gives ICE and DTLS values without candidates, Audio a send-only transceiver without RTX, and
 * Video a send-receive transceiver with an RTX SSRC, a header extension and rtcp-rsize.
 */
#include "rtc/sdp/jsep.h"

#include <gtest/gtest.h>

#include <set>

#include "base/testing/data.h"

using namespace streamhop::rtc::sdp;

namespace {

TransportDescription Transport() {
  TransportDescription t;
  t.ice_ufrag = "uF4g";
  t.ice_pwd = "pw0123456789abcdefghij";
  t.ice_options = {"trickle"};
  t.fingerprints = {{"sha-256", "AA:BB:CC"}};
  t.setup = SetupRole::kActpass;
  return t;
}

TransceiverDescription Audio() {
  TransceiverDescription t;
  t.mid = "0";
  t.kind = "audio";
  t.direction = Direction::kSendOnly;
  t.codecs = {{111, "audio/opus", 48000, 2, "minptime=20;ptime=20", {}}};
  t.send = SendStream{{"commentaryAudio", "0"}, 1111, std::nullopt, "cn"};
  return t;
}

TransceiverDescription Video() {
  TransceiverDescription t;
  t.mid = "1";
  t.kind = "video";
  t.direction = Direction::kSendRecv;
  t.codecs = {
      {98, "video/H264", 90000, 0, "packetization-mode=0;profile-level-id=42e01f", {{"nack", ""}, {"nack", "pli"}}},
      {99, "video/rtx", 90000, 0, "apt=98", {}}};
  t.header_extensions = {{4, std::nullopt, "urn:ietf:params:rtp-hdrext:sdes:mid", ""}};
  // The RTX SSRC 3333 makes the section write an FID group with 2222.
  t.send = SendStream{{"chVideo", "1"}, 2222, 3333, "cn"};
  t.rtcp_rsize = true;
  return t;
}

}  // namespace

TEST(JsepTest, OfferGolden) {
  TransportDescription transport = Transport();
  // The first candidate has a hostname, so the second, with a literal IPv4 address, supplies the
  // default port and address.
  transport.candidates = {
      ParseCandidate("candidate:1 1 udp 2130706431 host-1.local 50000 typ host").value(),
      ParseCandidate("candidate:2 1 udp 2130706431 127.0.0.1 50001 typ host generation 0").value(),
  };
  transport.end_of_candidates = true;
  Origin origin{"-", 42, 0, "IN", "IP4", "0.0.0.0"};
  SessionDescription sd =
      BuildSession(origin, {BuildMediaSection(Audio(), transport), BuildMediaSection(Video(), Transport())});
  const std::string expected =
      "v=0\r\n"
      "o=- 42 0 IN IP4 0.0.0.0\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "a=group:BUNDLE 0 1\r\n"
      "a=msid-semantic:WMS *\r\n"
      // The first IP candidate is the default; the mDNS one cannot be.
      "m=audio 50001 UDP/TLS/RTP/SAVPF 111\r\n"
      "c=IN IP4 127.0.0.1\r\n"
      "a=candidate:1 1 udp 2130706431 host-1.local 50000 typ host\r\n"
      "a=candidate:2 1 udp 2130706431 127.0.0.1 50001 typ host generation 0\r\n"
      "a=end-of-candidates\r\n"
      "a=ice-ufrag:uF4g\r\n"
      "a=ice-pwd:pw0123456789abcdefghij\r\n"
      "a=ice-options:trickle\r\n"
      "a=fingerprint:sha-256 AA:BB:CC\r\n"
      "a=setup:actpass\r\n"
      "a=mid:0\r\n"
      "a=sendonly\r\n"
      "a=msid:commentaryAudio 0\r\n"
      "a=rtcp-mux\r\n"
      "a=rtpmap:111 opus/48000/2\r\n"
      "a=fmtp:111 minptime=20;ptime=20\r\n"
      "a=ssrc:1111 cname:cn\r\n"
      "a=ssrc:1111 msid:commentaryAudio 0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 98 99\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:uF4g\r\n"
      "a=ice-pwd:pw0123456789abcdefghij\r\n"
      "a=ice-options:trickle\r\n"
      "a=fingerprint:sha-256 AA:BB:CC\r\n"
      "a=setup:actpass\r\n"
      "a=mid:1\r\n"
      "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
      "a=sendrecv\r\n"
      "a=msid:chVideo 1\r\n"
      "a=rtcp-mux\r\n"
      "a=rtcp-rsize\r\n"
      "a=rtpmap:98 H264/90000\r\n"
      "a=rtcp-fb:98 nack\r\n"
      "a=rtcp-fb:98 nack pli\r\n"
      "a=fmtp:98 packetization-mode=0;profile-level-id=42e01f\r\n"
      "a=rtpmap:99 rtx/90000\r\n"
      "a=fmtp:99 apt=98\r\n"
      "a=ssrc-group:FID 2222 3333\r\n"
      "a=ssrc:2222 cname:cn\r\n"
      "a=ssrc:2222 msid:chVideo 1\r\n"
      "a=ssrc:3333 cname:cn\r\n"
      "a=ssrc:3333 msid:chVideo 1\r\n";
  EXPECT_EQ(sd.Marshal(), expected);

  // What was built reads back through the accessors.
  auto back = SessionDescription::Parse(sd.Marshal()).value();
  // Parsing the marshalled text gives back a description equal to the one built.
  EXPECT_EQ(back, sd);
  EXPECT_EQ(CodecsFromMedia(back.media[1]), Video().codecs);
  EXPECT_EQ(back.media[1].SsrcGroups().at(0).ssrcs, (std::vector<uint32_t>{2222, 3333}));
  EXPECT_EQ(back.media[0].Candidates(), transport.candidates);
}

// A recvonly direction suppresses msid and ssrc lines even though a SendStream is set; then a
// sending direction without a SendStream also writes no msid.
TEST(JsepTest, NonSendingSectionHasNoMsidOrSsrc) {
  TransceiverDescription t = Video();
  t.direction = Direction::kRecvOnly;
  MediaDescription m = BuildMediaSection(t, Transport());
  EXPECT_FALSE(m.HasAttribute("msid"));
  EXPECT_FALSE(m.HasAttribute("ssrc"));
  EXPECT_FALSE(m.HasAttribute("ssrc-group"));
  EXPECT_EQ(m.GetDirection(), Direction::kRecvOnly);

  t.direction = Direction::kSendOnly;
  t.send.reset();
  EXPECT_FALSE(BuildMediaSection(t, Transport()).HasAttribute("msid"));
}

TEST(JsepTest, AnswerToWeriftOfferRejectsApplicationSection) {
  SessionDescription offer =
      SessionDescription::Parse(streamhop::base::testing::ReadTestdata("werift_offer.sdp")).value();
  std::vector<MediaDescription> sections;
  std::vector<Codec> local = {
      {111, "audio/opus", 48000, 2, "minptime=20", {}},
      {98, "video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42e01f", {{"nack", ""}}},
      {99, "video/rtx", 90000, 0, "apt=98", {}}};
  TransportDescription transport = Transport();
  // The setup role answered for the first offered section is used for the one shared transport of
  // every section.
  transport.setup = AnswerSetupRole(*offer.media[0].Setup()).value();
  for (const MediaDescription& m : offer.media) {
    // Sections other than audio and video are answered with a rejection and skip negotiation.
    if (m.Media() != "audio" && m.Media() != "video") {
      sections.push_back(RejectMediaSection(m));
      continue;
    }
    TransceiverDescription t;
    t.mid = *m.Mid();
    t.kind = m.Media();
    // The local direction defaults to sendrecv, so each answer direction mirrors the offered one.
    t.direction = AnswerDirection(*m.GetDirection());
    t.codecs = NegotiateCodecs(local, m);
    sections.push_back(BuildMediaSection(t, transport));
  }
  SessionDescription answer = BuildSession(NewOrigin(), std::move(sections));
  std::string text = answer.Marshal();

  EXPECT_NE(text.find("a=group:BUNDLE 0 1\r\n"), std::string::npos);
  EXPECT_NE(text.find("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"), std::string::npos);
  // The answer uses the offer's payload types 96 and 97, not the local 98 and 99.
  EXPECT_NE(text.find("m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=fmtp:97 apt=96\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=rtcp-fb:96 nack\r\n"), std::string::npos);
  // The local H.264 lists only nack, so nack pli drops out of the feedback intersection.
  EXPECT_EQ(text.find("a=rtcp-fb:96 nack pli"), std::string::npos);
  // The rejected section comes last and keeps only port 0, the placeholder c= line and its mid.
  EXPECT_TRUE(text.ends_with("m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:2\r\n"));
  // An offered sendonly section is answered recvonly.
  EXPECT_NE(text.find("a=recvonly\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=setup:active\r\n"), std::string::npos);

  auto parsed = SessionDescription::Parse(text).value();
  ASSERT_EQ(parsed.media.size(), 3u);
  EXPECT_TRUE(parsed.media[2].Rejected());
  EXPECT_FALSE(parsed.media[0].Rejected());
}

// The offered port count 2 is dropped, no mid is copied since none was offered, and a session of
// only rejected sections has no BUNDLE group.
TEST(JsepTest, AllRejectedHasNoBundle) {
  MediaDescription offered;
  offered.media_name = {"application", 9, 2, "UDP/DTLS/SCTP", {"webrtc-datachannel"}};
  MediaDescription r = RejectMediaSection(offered);
  EXPECT_EQ(r.media_name.String(), "application 0 UDP/DTLS/SCTP webrtc-datachannel");
  EXPECT_FALSE(r.HasAttribute("mid"));
  EXPECT_FALSE(BuildSession(NewOrigin(), {r}).BundleGroup());
}

TEST(JsepTest, AnswerDirectionTable) {
  using D = Direction;
  struct Case {
    D offered, local, answer;
  };
  // Each row shows the local direction narrowing the answer: neither side can send or receive more
  // than the other allows.
  const Case cases[] = {
      {D::kSendRecv, D::kSendRecv, D::kSendRecv}, {D::kSendOnly, D::kSendRecv, D::kRecvOnly},
      {D::kRecvOnly, D::kSendRecv, D::kSendOnly}, {D::kInactive, D::kSendRecv, D::kInactive},
      {D::kSendRecv, D::kRecvOnly, D::kRecvOnly}, {D::kSendRecv, D::kSendOnly, D::kSendOnly},
      {D::kSendOnly, D::kSendOnly, D::kInactive}, {D::kRecvOnly, D::kRecvOnly, D::kInactive},
      {D::kSendRecv, D::kInactive, D::kInactive},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AnswerDirection(c.offered, c.local), c.answer)
        << DirectionName(c.offered) << " / " << DirectionName(c.local);
}

TEST(JsepTest, SetupRoleAndHeaderExtensions) {
  EXPECT_EQ(AnswerSetupRole(SetupRole::kActpass), SetupRole::kActive);
  EXPECT_EQ(AnswerSetupRole(SetupRole::kActive), SetupRole::kPassive);
  EXPECT_EQ(AnswerSetupRole(SetupRole::kPassive), SetupRole::kActive);
  EXPECT_FALSE(AnswerSetupRole(SetupRole::kHoldconn));

  // The answer keeps the remote order and ids, drops abs-send-time because the local list lacks
  // it, and answers the remote recvonly as sendonly.
  std::vector<ExtMap> local = {{1, std::nullopt, "urn:ietf:params:rtp-hdrext:sdes:mid", ""},
                               {2, std::nullopt, "urn:ietf:params:rtp-hdrext:ssrc-audio-level", ""}};
  std::vector<ExtMap> remote = {{3, std::nullopt, "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time", ""},
                                {9, Direction::kRecvOnly, "urn:ietf:params:rtp-hdrext:ssrc-audio-level", ""},
                                {4, std::nullopt, "urn:ietf:params:rtp-hdrext:sdes:mid", ""}};
  auto got = NegotiateHeaderExtensions(local, remote);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].String(), "9/sendonly urn:ietf:params:rtp-hdrext:ssrc-audio-level");
  EXPECT_EQ(got[1].String(), "4 urn:ietf:params:rtp-hdrext:sdes:mid");
}

// 64 fresh ids are all distinct and below 2^63 with version 0; advancing the version twice gives 2
// and leaves the id unchanged.
TEST(JsepTest, OriginIdsAreRandomAndVersionsIncrease) {
  std::set<uint64_t> ids;
  for (int i = 0; i < 64; ++i) {
    Origin o = NewOrigin();
    EXPECT_LT(o.session_id, 1ull << 63);
    EXPECT_EQ(o.session_version, 0u);
    ids.insert(o.session_id);
  }
  EXPECT_EQ(ids.size(), 64u);
  Origin o = NewOrigin();
  uint64_t id = o.session_id;
  NextOriginVersion(o);
  NextOriginVersion(o);
  EXPECT_EQ(o.session_version, 2u);
  EXPECT_EQ(o.session_id, id);
  EXPECT_EQ(BundleGroupAttribute({"a", "b"}).String(), "group:BUNDLE a b");
}
