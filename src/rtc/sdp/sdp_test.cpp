/*
 * Checks that session descriptions parse and write back exactly, using browser offer fixtures and
 * hand-written texts. For the fixtures it checks byte-exact CRLF round trips, that LF input gives
 * an equal description written back as CRLF, and the typed accessors, including values that fall
 * back to the session level. It also checks that attribute edits keep the surrounding order, and
 * that malformed input fails with a located message. Truncated fixtures must either fail or write
 * back to text that parses equal. The attribute tests exercise the standalone typed parsers and
 * formatters.
 */
#include "rtc/sdp/sdp.h"

#include <gtest/gtest.h>

#include "rtc/sdp/candidate.h"
#include "base/testing/data.h"

using namespace streamhop::rtc::sdp;

namespace {

// Drops every '\r' byte, turning CRLF text into LF-only text.
std::string ToLf(std::string s) {
  std::string out;
  for (char c : s)
    if (c != '\r') out += c;
  return out;
}

// A failed parse records a non-fatal failure with the error message and returns an empty
// description, so later ASSERTs on section counts stop the test.
SessionDescription MustParse(const std::string& text) {
  auto r = SessionDescription::Parse(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r ? *r : SessionDescription{};
}

}  // namespace

class FixtureRoundTrip : public ::testing::TestWithParam<const char*> {};

TEST_P(FixtureRoundTrip, ByteExactAndLfInputWrittenCrlf) {
  std::string text = streamhop::base::testing::ReadTestdata(GetParam());
  ASSERT_FALSE(text.empty());
  // The byte-exact check only holds for CRLF input, since Marshal always writes CRLF.
  ASSERT_NE(text.find("\r\n"), std::string::npos);
  SessionDescription sd = MustParse(text);
  EXPECT_EQ(sd.Marshal(), text);

  // The LF copy must give an equal description and the same CRLF output as the original.
  SessionDescription lf = MustParse(ToLf(text));
  EXPECT_EQ(lf, sd);
  EXPECT_EQ(lf.Marshal(), text);
}

INSTANTIATE_TEST_SUITE_P(Browsers, FixtureRoundTrip,
                         ::testing::Values("chromium_offer.sdp", "firefox_offer.sdp", "werift_offer.sdp"));

// All expected values below are read from the chromium_offer.sdp fixture.
TEST(SdpTest, ChromiumOfferAccessors) {
  SessionDescription sd = MustParse(streamhop::base::testing::ReadTestdata("chromium_offer.sdp"));
  EXPECT_EQ(sd.origin.username, "-");
  EXPECT_EQ(sd.origin.session_id, 6954722871498632147ull);
  EXPECT_EQ(sd.origin.session_version, 2u);
  EXPECT_EQ(sd.origin.unicast_address, "127.0.0.1");
  EXPECT_EQ(sd.session_name, "-");
  ASSERT_EQ(sd.timings.size(), 1u);
  ASSERT_EQ(sd.media.size(), 2u);

  auto bundle = sd.BundleGroup();
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->mids, (std::vector<std::string>{"0", "1"}));
  ASSERT_EQ(sd.MsidSemantics().size(), 1u);
  EXPECT_EQ(sd.MsidSemantics()[0].semantic, "WMS");
  EXPECT_EQ(sd.MsidSemantics()[0].ids, (std::vector<std::string>{"5f0c6e1b-27c9-4d0e-9a51-0d3c2b6f8e41"}));
  EXPECT_TRUE(sd.HasAttribute("extmap-allow-mixed"));

  const MediaDescription& audio = sd.media[0];
  EXPECT_EQ(audio.Media(), "audio");
  EXPECT_EQ(audio.media_name.port, 46243);
  EXPECT_EQ(audio.media_name.protocol, "UDP/TLS/RTP/SAVPF");
  EXPECT_EQ(audio.media_name.formats.size(), 8u);
  ASSERT_EQ(audio.connections.size(), 1u);
  EXPECT_EQ(audio.connections[0].address, "192.168.0.196");
  EXPECT_EQ(audio.Mid(), "0");
  EXPECT_EQ(audio.GetDirection(), Direction::kSendRecv);
  EXPECT_EQ(audio.IceUfrag(), "Gx9Q");
  EXPECT_EQ(audio.IcePwd(), "4f1mPkq1n0Wv3yZ8uS2tR7aB");
  EXPECT_EQ(audio.IceOptions(), (std::vector<std::string>{"trickle"}));
  ASSERT_EQ(audio.Fingerprints().size(), 1u);
  EXPECT_EQ(audio.Fingerprints()[0].hash_function, "sha-256");
  // A sha-256 fingerprint has 32 bytes, written as 64 hex digits and 31 colons, which makes 95
  // characters.
  EXPECT_EQ(audio.Fingerprints()[0].value.size(), 95u);
  EXPECT_EQ(audio.Setup(), SetupRole::kActpass);
  EXPECT_TRUE(audio.RtcpMux());
  EXPECT_TRUE(audio.RtcpRsize());
  EXPECT_FALSE(audio.EndOfCandidates());

  ASSERT_EQ(audio.Msids().size(), 1u);
  EXPECT_EQ(audio.Msids()[0].stream_id, "5f0c6e1b-27c9-4d0e-9a51-0d3c2b6f8e41");
  EXPECT_EQ(audio.Msids()[0].track_id, "0b2a4c6e-8f10-4d3b-a5c7-e9f1a3b5c7d9");

  auto maps = audio.RtpMaps();
  ASSERT_EQ(maps.size(), 8u);
  EXPECT_EQ(maps[0], (RtpMap{111, "opus", 48000, 2}));
  EXPECT_EQ(maps[2], (RtpMap{9, "G722", 8000, std::nullopt}));
  auto fmtps = audio.Fmtps();
  ASSERT_EQ(fmtps.size(), 2u);
  EXPECT_EQ(fmtps[0], (Fmtp{111, "minptime=10;useinbandfec=1"}));
  EXPECT_EQ(fmtps[1], (Fmtp{63, "111/111"}));
  ASSERT_EQ(audio.RtcpFbs().size(), 1u);
  EXPECT_EQ(audio.RtcpFbs()[0], (RtcpFb{111, "transport-cc", ""}));

  auto ext = audio.ExtMaps();
  ASSERT_EQ(ext.size(), 4u);
  EXPECT_EQ(ext[2].id, 3);
  EXPECT_EQ(ext[2].uri, "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01");
  EXPECT_FALSE(ext[2].direction);

  auto ssrcs = audio.Ssrcs();
  ASSERT_EQ(ssrcs.size(), 2u);
  EXPECT_EQ(ssrcs[0].ssrc, 3735928559u);
  EXPECT_EQ(ssrcs[0].attribute, "cname");
  EXPECT_EQ(ssrcs[0].value, "k1tQzL8sD3vP0bYw");
  EXPECT_EQ(ssrcs[1].attribute, "msid");

  auto cands = audio.Candidates();
  ASSERT_EQ(cands.size(), 4u);
  EXPECT_EQ(cands[1].Kind(), AddressKind::kIPv6);
  EXPECT_EQ(cands[2].type, CandidateType::kSrflx);
  EXPECT_EQ(cands[3].tcp_type, TcpType::kActive);

  const MediaDescription& video = sd.media[1];
  EXPECT_EQ(video.Mid(), "1");
  EXPECT_FALSE(video.media_name.port_count);
  auto groups = video.SsrcGroups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0], (SsrcGroup{"FID", {2231627014u, 632943048u}}));
  EXPECT_EQ(video.ExtMaps().size(), 11u);
  EXPECT_EQ(video.RtcpFbs().size(), 40u);
  // mid "1" is the second section, index 1; no section has mid "7", so the result is nullopt.
  EXPECT_EQ(sd.MediaIndexByMid("1"), 1u);
  EXPECT_FALSE(sd.MediaIndexByMid("7"));
}

// The audio section has no fingerprint of its own, so MediaOrSessionValue returns the session's
// value. A default MediaDescription has no direction, so MediaDirection takes the session's value
// when there is one and sendrecv otherwise. A section that states its own direction ignores the
// session's.
TEST(SdpTest, FirefoxSessionLevelValuesAndExtmapDirection) {
  SessionDescription sd = MustParse(streamhop::base::testing::ReadTestdata("firefox_offer.sdp"));
  ASSERT_EQ(sd.media.size(), 2u);
  const MediaDescription& audio = sd.media[0];
  // Firefox puts the fingerprint and ice-options at session level only.
  EXPECT_TRUE(audio.Fingerprints().empty());
  EXPECT_EQ(sd.Fingerprints().size(), 1u);
  auto fp = MediaOrSessionValue(sd, audio, "fingerprint");
  ASSERT_TRUE(fp);
  EXPECT_TRUE(fp->starts_with("sha-256 3C:0E"));
  EXPECT_EQ(MediaOrSessionValue(sd, audio, "ice-ufrag"), "8f3e1c2a");
  EXPECT_FALSE(MediaOrSessionValue(sd, audio, "ice-lite"));
  EXPECT_EQ(sd.IceOptions(), (std::vector<std::string>{"trickle"}));
  EXPECT_EQ(sd.GetDirection(), Direction::kSendRecv);
  // Both sections say sendrecv themselves; one without takes the session's, then the default.
  MediaDescription bare;
  EXPECT_EQ(MediaDirection(sd, bare), Direction::kSendRecv);
  sd.SetDirection(Direction::kRecvOnly);
  EXPECT_EQ(MediaDirection(sd, bare), Direction::kRecvOnly);
  EXPECT_EQ(MediaDirection(sd, audio), Direction::kSendRecv);
  EXPECT_EQ(MediaDirection(SessionDescription{}, bare), Direction::kSendRecv);
  EXPECT_TRUE(audio.EndOfCandidates());
  EXPECT_EQ(audio.Candidates().size(), 3u);
  EXPECT_EQ(audio.Candidates()[0].Kind(), AddressKind::kMdns);

  auto ext = audio.ExtMaps();
  ASSERT_EQ(ext.size(), 3u);
  // The extmap's "/recvonly" is parsed into direction and written back by String.
  EXPECT_EQ(ext[1].direction, Direction::kRecvOnly);
  EXPECT_EQ(ext[1].String(), "2/recvonly urn:ietf:params:rtp-hdrext:csrc-audio-level");
  // This fixture writes G722 with "/1" while the other has none, so the channel count stays
  // nullopt unless it is written out.
  EXPECT_EQ(audio.RtpMaps()[1], (RtpMap{9, "G722", 8000, 1}));

  const MediaDescription& video = sd.media[1];
  EXPECT_EQ(video.SsrcGroups().at(0).ssrcs, (std::vector<uint32_t>{1812604376u, 3092651741u}));
  EXPECT_EQ(video.Msids().at(0).track_id, "{1f3d5b7a-9c0e-4d2b-8f6a-2c4e6a8c0e2f}");
}

// An application section's formats are kept as plain text, and sctp-port is read as a raw
// attribute value.
TEST(SdpTest, WeriftApplicationSectionKeptVerbatim) {
  std::string text = streamhop::base::testing::ReadTestdata("werift_offer.sdp");
  SessionDescription sd = MustParse(text);
  ASSERT_EQ(sd.media.size(), 3u);
  const MediaDescription& app = sd.media[2];
  EXPECT_EQ(app.Media(), "application");
  EXPECT_EQ(app.media_name.protocol, "UDP/DTLS/SCTP");
  EXPECT_EQ(app.media_name.formats, (std::vector<std::string>{"webrtc-datachannel"}));
  EXPECT_EQ(app.AttributeValue("sctp-port"), "5000");
  EXPECT_EQ(sd.media[0].GetDirection(), Direction::kSendOnly);
  EXPECT_EQ(sd.media[0].Candidates().at(0).ufrag, "9d1b");
  EXPECT_EQ(sd.media[0].Candidates().at(1).address, "::1");
}

// The edits on the audio section must leave all other attributes in place. The new rtcp-fb lands
// between the opus rtpmap and the existing transport-cc line. The recvonly flag takes sendrecv's
// old place before a=msid. The video section, which is not touched, must match the original text
// to the end.
TEST(SdpTest, AttributeEditsKeepOrder) {
  std::string text = streamhop::base::testing::ReadTestdata("chromium_offer.sdp");
  SessionDescription sd = MustParse(text);
  MediaDescription& audio = sd.media[0];

  // Insert right after the opus rtpmap, the way the Opus and NACK edits do.
  audio.InsertAttributeAfter([](const Attribute& a) { return a.key == "rtpmap" && a.value.starts_with("111 "); },
                             Attribute("rtcp-fb", "111 nack"));
  audio.SetAttribute("fmtp", "111 minptime=20;useinbandfec=1");  // replaces the first, drops 63's
  audio.SetDirection(Direction::kRecvOnly);
  EXPECT_EQ(audio.RemoveAttributes("candidate"), 4u);
  EXPECT_EQ(audio.RemoveAttributes("no-such"), 0u);
  audio.AddFlag("end-of-candidates");

  std::string out = sd.Marshal();
  EXPECT_NE(out.find("a=rtpmap:111 opus/48000/2\r\na=rtcp-fb:111 nack\r\na=rtcp-fb:111 transport-cc\r\n"
                     "a=fmtp:111 minptime=20;useinbandfec=1\r\na=rtpmap:63 red/48000/2\r\na=rtpmap:9"),
            std::string::npos);
  EXPECT_NE(out.find("a=mid:0\r\na=extmap:1 "), std::string::npos);
  EXPECT_NE(out.find("a=recvonly\r\na=msid:"), std::string::npos);
  EXPECT_EQ(out.find("a=sendrecv\r\na=msid:5f0c6e1b-27c9-4d0e-9a51-0d3c2b6f8e41 0b2a"), std::string::npos);
  EXPECT_EQ(out.find("a=candidate:1467250027"), std::string::npos);

  // The untouched video section is unchanged.
  size_t video_at = text.find("m=video");
  EXPECT_TRUE(out.ends_with(text.substr(video_at)));

  // The edited text must parse again and keep the new direction, the end-of-candidates flag and
  // the single fmtp.
  SessionDescription back = MustParse(out);
  EXPECT_EQ(back.media[0].GetDirection(), Direction::kRecvOnly);
  EXPECT_TRUE(back.media[0].EndOfCandidates());
  EXPECT_EQ(back.media[0].Fmtps().size(), 1u);
}

// Covers every session line type, multicast addresses with a TTL suffix, two c= lines in one
// section, a port with a count, and a rejected section with no formats. It also covers an
// attribute value containing a colon and an empty value after a colon. Marshal must reproduce all
// of these byte for byte.
TEST(SdpTest, UnusualButValidLinesRoundTrip) {
  const std::string text =
      "v=0\r\n"
      "o=jdoe 2890844526 2890842807 IN IP4 10.47.16.5\r\n"
      "s=SDP Seminar\r\n"
      "i=A Seminar on the session description protocol\r\n"
      "u=http://www.example.com/seminars/sdp.pdf\r\n"
      "e=j.doe@example.com (Jane Doe)\r\n"
      "p=+1 617 555-6011\r\n"
      "c=IN IP4 224.2.17.12/127\r\n"
      "b=CT:128\r\n"
      "t=2873397496 2873404696\r\n"
      "r=7d 1h 0 25h\r\n"
      "z=2882844526 -1h 2898848070 0\r\n"
      "k=prompt\r\n"
      "a=recvonly\r\n"
      "a=tool:x y:z\r\n"
      "a=empty:\r\n"
      "m=audio 49170 RTP/AVP 0\r\n"
      "i=voice\r\n"
      "c=IN IP4 224.2.17.12/127\r\n"
      "c=IN IP4 224.2.17.13/127\r\n"
      "b=AS:64\r\n"
      "k=prompt\r\n"
      "m=video 51372/2 RTP/AVP 99\r\n"
      "a=rtpmap:99 h263-1998/90000\r\n"
      "m=application 0 UDP/DTLS/SCTP\r\n";
  SessionDescription sd = MustParse(text);
  EXPECT_EQ(sd.Marshal(), text);
  EXPECT_EQ(sd.timings.at(0).repeats.size(), 1u);
  EXPECT_EQ(sd.bandwidths.at(0), (Bandwidth{"CT", 128}));
  EXPECT_EQ(sd.media.at(1).media_name.port_count, 2);
  EXPECT_TRUE(sd.media.at(2).Rejected());
  EXPECT_TRUE(sd.media.at(2).media_name.formats.empty());
  const Attribute* empty = sd.FindAttribute("empty");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->has_value);
  EXPECT_EQ(empty->value, "");
  EXPECT_EQ(sd.AttributeValue("tool"), "x y:z");
}

// The blank line is dropped, LF endings become CRLF, and a CRLF is added after the last line,
// which had no newline.
TEST(SdpTest, MissingTrailingNewlineAndBlankLinesAccepted) {
  SessionDescription sd = MustParse("v=0\no=- 1 1 IN IP4 0.0.0.0\n\ns=-\nt=0 0\nm=audio 9 RTP/AVP 0\na=sendrecv");
  EXPECT_EQ(sd.Marshal(), "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 RTP/AVP 0\r\na=sendrecv\r\n");
}

TEST(SdpTest, MalformedInputIsAnError) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // a part of the error message
  };
  const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  const Case cases[] = {
      {"empty", "", "empty session description"},
      {"not sdp", "hello world", "line 1: expected v= line, got \"hello world\""},
      {"json", "{\"type\":\"offer\"}", "expected v= line"},
      {"version", "v=1\r\no=- 1 1 IN IP4 0.0.0.0\r\n", "unsupported version"},
      {"no origin", "v=0\r\ns=-\r\nt=0 0\r\n", "missing o= line"},
      {"short origin", "v=0\r\no=- 1 IN IP4 0.0.0.0\r\n", "line 2: malformed o= line"},
      {"origin id", "v=0\r\no=- x 1 IN IP4 0.0.0.0\r\n", "malformed o= line"},
      {"origin overflow", "v=0\r\no=- 99999999999999999999 1 IN IP4 0.0.0.0\r\n", "malformed o= line"},
      {"duplicate origin", head + "o=- 1 1 IN IP4 0.0.0.0\r\n", "duplicate o= line"},
      {"duplicate version", head + "v=0\r\n", "duplicate v= line"},
      {"duplicate name", head + "s=x\r\n", "duplicate s= line"},
      {"no equals", head + "a\r\n", "line 5: malformed line"},
      {"space before equals", head + "a =x\r\n", "malformed line"},
      {"unknown type", head + "x=1\r\n", "unknown line type \"x\""},
      {"repeat first", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\nr=1\r\n", "r= line without t= line"},
      {"timing", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\nt=0\r\n", "malformed t= line"},
      {"connection", head + "c=IN IP4\r\n", "malformed c= line"},
      {"bandwidth", head + "b=AS\r\n", "malformed b= line"},
      {"bandwidth value", head + "b=AS:x\r\n", "malformed b= line"},
      {"media short", head + "m=audio 9\r\n", "malformed m= line"},
      {"media port", head + "m=audio 70000 RTP/AVP 0\r\n", "malformed m= line"},
      {"media port count", head + "m=audio 9/x RTP/AVP 0\r\n", "malformed m= line"},
      {"attribute without key", head + "a=:x\r\n", "malformed a= line"},
      {"session line in media", head + "m=audio 9 RTP/AVP 0\r\nt=0 0\r\n", "t= line inside a media section"},
      {"media connection", head + "m=audio 9 RTP/AVP 0\r\nc=IN\r\n", "malformed c= line"},
      {"media duplicate title", head + "m=audio 9 RTP/AVP 0\r\ni=a\r\ni=b\r\n", "duplicate i= line"},
      {"control bytes quoted", std::string("\x01\x02", 2), "got \"\\x01\\x02\""},
  };
  for (const Case& c : cases) {
    auto r = SessionDescription::Parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().Message().find(c.message), std::string::npos) << c.name << ": " << r.error().Message();
  }
}

// Checks offset 0, every multiple of 11 and every offset right after a '\r' or '\n'. That includes
// cuts between '\r' and '\n', which leave a final line with a trailing '\r' that NextLine strips.
// The full text always parses, so ok is at least 1.
TEST(SdpTest, EveryTruncationParsesOrFailsCleanly) {
  std::string text = streamhop::base::testing::ReadTestdata("chromium_offer.sdp");
  size_t ok = 0;
  for (size_t n = 0; n <= text.size(); ++n) {
    // Cut inside every line and at its ends (all offsets take long under the sanitizers).
    if (n % 11 != 0 && n > 0 && text[n - 1] != '\n' && text[n - 1] != '\r') continue;
    auto r = SessionDescription::Parse(std::string_view(text).substr(0, n));
    if (!r) continue;
    ++ok;
    // Whatever parsed writes back to a text that parses to the same description.
    auto again = SessionDescription::Parse(r->Marshal());
    ASSERT_TRUE(again.has_value()) << n;
    ASSERT_EQ(*again, *r) << n;
  }
  EXPECT_GT(ok, 0u);
}

// Each accepted value must write back to its input text. Rejected inputs include payload type 128,
// a missing clock rate, extmap id 0, an unknown extmap direction and SSRC 4294967296, which is
// 2^32 and so one past the uint32 range. The "*" wildcard parses with no payload type.
TEST(AttributesTest, TypedValuesParseAndWriteBack) {
  struct Case {
    const char* value;
    bool ok;
  };
  // Each accepted value writes back to the same text.
  for (auto [v, ok] :
       {Case{"111 opus/48000/2", true}, Case{"0 PCMU/8000", true}, Case{"96 VP8", false}, Case{"128 x/90000", false},
        Case{"x opus/48000", false}, Case{"96 /90000", false}, Case{"96 a/b", false}, Case{"96 a/1/x", false}}) {
    auto r = ParseRtpMap(v);
    EXPECT_EQ(r.has_value(), ok) << v;
    if (r) {
      EXPECT_EQ(r->String(), v);
    }
  }
  for (auto [v, ok] : {Case{"* nack", true}, Case{"96 nack pli", true}, Case{"96 ccm fir", true}, Case{"96", false},
                       Case{"x nack", false}}) {
    auto r = ParseRtcpFb(v);
    EXPECT_EQ(r.has_value(), ok) << v;
    if (r) {
      EXPECT_EQ(r->String(), v);
    }
  }
  EXPECT_FALSE(ParseRtcpFb("* nack")->payload_type);
  for (auto [v, ok] : {Case{"1 urn:ietf:params:rtp-hdrext:sdes:mid", true}, Case{"2/sendonly urn:x", true},
                       Case{"3/recvonly urn:x some attrs", true}, Case{"0 urn:x", false},
                       Case{"4/sideways urn:x", false}, Case{"5", false}, Case{"x urn:x", false}}) {
    auto r = ParseExtMap(v);
    EXPECT_EQ(r.has_value(), ok) << v;
    if (r) {
      EXPECT_EQ(r->String(), v);
    }
  }
  EXPECT_EQ(ParseExtMap("3/recvonly urn:x some attrs")->attributes, "some attrs");
  for (auto [v, ok] : {Case{"1 cname:abc", true}, Case{"1 msid:s t", true}, Case{"4294967295 label", true},
                       Case{"4294967296 cname:x", false}, Case{"1", false}, Case{"1 :x", false}}) {
    auto r = ParseSsrc(v);
    EXPECT_EQ(r.has_value(), ok) << v;
    if (r) {
      EXPECT_EQ(r->String(), v);
    }
  }
  for (auto [v, ok] : {Case{"FID 1 2", true}, Case{"SIM 1 2 3", true}, Case{"FID", false}, Case{"FID 1 x", false}}) {
    auto r = ParseSsrcGroup(v);
    EXPECT_EQ(r.has_value(), ok) << v;
    if (r) {
      EXPECT_EQ(r->String(), v);
    }
  }
  EXPECT_TRUE(ParseFingerprint("sha-256 AB:CD"));
  EXPECT_FALSE(ParseFingerprint("sha-256"));
  // A leading space before WMS still gives two ids, and a BUNDLE group may list no mids.
  EXPECT_EQ(ParseMsidSemantic(" WMS a b")->ids.size(), 2u);
  EXPECT_EQ(ParseGroup("BUNDLE")->mids.size(), 0u);
  EXPECT_EQ(ParseSetupRole("passive"), SetupRole::kPassive);
  EXPECT_FALSE(ParseSetupRole("both"));
  // An fmtp with no parameters keeps an empty string and writes back with no trailing space.
  EXPECT_EQ(ParseFmtp("111")->parameters, "");
  EXPECT_EQ(ParseFmtp("111")->String(), "111");
}

// Spaces around keys and values are trimmed and empty segments are skipped. A key with no '=' and
// "x=" both give an empty value, and only the first '=' splits, so "a=b=c" gives "b=c". Formatting
// drops the '=' for empty values, which turns "x=" into "x". The lookup ignores case, since
// "UseInbandFec" finds "useinbandfec".
TEST(AttributesTest, FmtpParameters) {
  auto p = ParseFmtpParameters(" minptime=10; useinbandfec = 1;;stereo;x=;a=b=c ");
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[0], (std::pair<std::string, std::string>{"minptime", "10"}));
  EXPECT_EQ(p[1], (std::pair<std::string, std::string>{"useinbandfec", "1"}));
  EXPECT_EQ(p[2], (std::pair<std::string, std::string>{"stereo", ""}));
  EXPECT_EQ(p[3], (std::pair<std::string, std::string>{"x", ""}));
  EXPECT_EQ(p[4], (std::pair<std::string, std::string>{"a", "b=c"}));
  EXPECT_EQ(FormatFmtpParameters(p), "minptime=10;useinbandfec=1;stereo;x;a=b=c");
  EXPECT_EQ(FmtpParameter(p, "UseInbandFec"), "1");
  EXPECT_FALSE(FmtpParameter(p, "ptime"));
  EXPECT_TRUE(ParseFmtpParameters("").empty());
}

// Malformed typed attributes stay in the attribute list and are written back verbatim, but the
// typed accessors skip them. Here that leaves one valid rtpmap, no candidates, no SSRCs and no
// setup role.
TEST(AttributesTest, MalformedTypedAttributesAreSkippedByAccessors) {
  SessionDescription sd = MustParse(
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 RTP/AVP 111\r\n"
      "a=rtpmap:bad\r\na=rtpmap:111 opus/48000/2\r\na=candidate:garbage\r\na=ssrc:x\r\na=setup:sideways\r\n"
      "a=sendrecv:x\r\n");
  const MediaDescription& m = sd.media[0];
  EXPECT_EQ(m.RtpMaps().size(), 1u);
  EXPECT_TRUE(m.Candidates().empty());
  EXPECT_TRUE(m.Ssrcs().empty());
  EXPECT_FALSE(m.Setup());
  EXPECT_FALSE(m.GetDirection());  // "sendrecv:x" is not a direction flag
  EXPECT_EQ(sd.Marshal().find("a=sendrecv:x\r\n") != std::string::npos, true);
}
