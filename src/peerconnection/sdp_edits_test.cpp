/*
 * Tests the SDP edits end to end. Each case joins the fixed session header to sections built by
 * Section, runs an edit, parses the output again and compares a section's attribute lines in
 * order. FmtpOf pulls out one payload type's fmtp text so merged parameters can be compared as
 * maps, where order does not matter. Whole-line comparisons also pin down where new lines are
 * inserted.
 */
#include "peerconnection/sdp_edits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace streamhop;
using namespace streamhop::peerconnection;

namespace {

const char* const kSession =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n";

// One media section: its m= line and attribute lines (without "a=").
std::string Section(const std::string& media, const std::string& fmts, const std::vector<std::string>& attrs) {
  // Port 9 and a fixed connection line give every section the same shape, so only the media,
  // formats and attributes vary.
  std::string s = "m=" + media + " 9 UDP/TLS/RTP/SAVPF " + fmts + "\r\nc=IN IP4 0.0.0.0\r\n";
  for (const auto& a : attrs) s += "a=" + a + "\r\n";
  return s;
}

std::vector<std::string> AttrLines(const std::string& sdp, size_t section) {
  auto sd = rtc::sdp::SessionDescription::Parse(sdp);
  EXPECT_TRUE(sd) << sdp;
  std::vector<std::string> out;
  if (!sd || section >= sd->media.size()) return out;
  // Each line comes back without "a=", as in "rtpmap:111 opus/48000/2".
  for (const auto& a : sd->media[section].attributes) out.push_back(a.String());
  return out;
}

std::string FmtpOf(const std::vector<std::string>& lines, const std::string& pt) {
  for (const auto& l : lines)
    if (l.rfind("fmtp:" + pt + " ", 0) == 0) return l.substr(6 + pt.size());
  return "<none>";
}

TEST(ModifyOpusParamsTest, MergesIntoExistingFmtpNewValuesWin) {
  std::string sdp = std::string(kSession) + Section("audio", "111 0",
                                                    {"mid:0", "rtpmap:111 opus/48000/2",
                                                     "fmtp:111 minptime=10;useinbandfec=1", "rtpmap:0 PCMU/8000"});
  // minptime goes from 10 to 20, useinbandfec is kept, and ptime and maxptime are added.
  auto out = ModifyOpusParams(sdp, "ptime=20;maxptime=20;minptime=20");
  ASSERT_TRUE(out) << out.error().Message();
  auto lines = AttrLines(*out, 0);
  auto params = parseFmtpParams(FmtpOf(lines, "111"));
  EXPECT_EQ(params, (FmtpParams{{"useinbandfec", "1"}, {"minptime", "20"}, {"ptime", "20"}, {"maxptime", "20"}}));
  // Each name once, no blanks.
  std::string text = FmtpOf(lines, "111");
  EXPECT_EQ(text.find(' '), std::string::npos);
  // Four parameters are joined by three semicolons.
  EXPECT_EQ(std::count(text.begin(), text.end(), ';'), 3);
  // The other lines keep their place.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"mid:0", "rtpmap:111 opus/48000/2", "fmtp:111 " + text, "rtpmap:0 PCMU/8000"}));
}

TEST(ModifyOpusParamsTest, SectionCases) {
  struct Case {
    const char* name;
    std::string media;
    std::vector<std::string> attrs;
    std::vector<std::string> want;  // the section's attributes after the edit
  };
  const std::string add = "ptime=20;maxptime=20;minptime=20";
  // In the first case the new fmtp text equals add as given and unsorted, because a fresh line is
  // not parsed. In the last case, payload type 11 gets its own line while fmtp:111 stays.
  std::vector<Case> cases = {
      {"no fmtp: new line right after the rtpmap, text unchanged",
       "audio",
       {"mid:0", "rtpmap:111 opus/48000/2", "rtcp-fb:111 transport-cc", "sendrecv"},
       {"mid:0", "rtpmap:111 opus/48000/2", "fmtp:111 " + add, "rtcp-fb:111 transport-cc", "sendrecv"}},
      {"codec name in capitals", "audio", {"rtpmap:109 OPUS/48000/2"}, {"rtpmap:109 OPUS/48000/2", "fmtp:109 " + add}},
      {"first matching rtpmap wins",
       "audio",
       {"rtpmap:96 opus/48000/2", "rtpmap:111 opus/48000/2"},
       {"rtpmap:96 opus/48000/2", "fmtp:96 " + add, "rtpmap:111 opus/48000/2"}},
      {"an encoding that only begins with opus is not opus",
       "audio",
       {"rtpmap:100 opusx/48000/2"},
       {"rtpmap:100 opusx/48000/2"}},
      {"audio without opus untouched",
       "audio",
       {"rtpmap:0 PCMU/8000", "fmtp:0 x=1"},
       {"rtpmap:0 PCMU/8000", "fmtp:0 x=1"}},
      {"video with opus untouched", "video", {"rtpmap:111 opus/48000/2"}, {"rtpmap:111 opus/48000/2"}},
      {"fmtp of another payload type with the same prefix is not taken",
       "audio",
       {"rtpmap:11 opus/48000/2", "fmtp:111 a=1"},
       {"rtpmap:11 opus/48000/2", "fmtp:11 " + add, "fmtp:111 a=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The m= formats stay 111 in every case, and the edits look only at the media type and the
    // attributes.
    std::string sdp = std::string(kSession) + Section(c.media, "111", c.attrs);
    auto out = ModifyOpusParams(sdp, add);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(AttrLines(*out, 0), c.want);
  }
}

TEST(ModifyOpusParamsTest, BareNamesSurviveMerge) {
  std::string sdp =
      std::string(kSession) + Section("audio", "111", {"rtpmap:111 opus/48000/2", "fmtp:111 usedtx;cbr=;stereo=1"});
  auto out = ModifyOpusParams(sdp, "ptime=20");
  ASSERT_TRUE(out);
  auto params = parseFmtpParams(FmtpOf(AttrLines(*out, 0), "111"));
  EXPECT_EQ(params, (FmtpParams{{"usedtx", ""}, {"cbr", ""}, {"stereo", "1"}, {"ptime", "20"}}));
  std::string text = FmtpOf(AttrLines(*out, 0), "111");
  EXPECT_NE(text.find("usedtx"), std::string::npos);
  EXPECT_EQ(text.find("usedtx="), std::string::npos);
  // cbr= is rewritten as a bare cbr because empty values are formatted without "=".
  EXPECT_EQ(text.find("cbr="), std::string::npos);
}

TEST(ModifyOpusParamsTest, EditsEveryAudioSection) {
  std::string sdp = std::string(kSession) + Section("audio", "111", {"mid:0", "rtpmap:111 opus/48000/2"}) +
                    Section("audio", "111", {"mid:1", "rtpmap:111 opus/48000/2", "fmtp:111 minptime=10"});
  auto out = ModifyOpusParams(sdp, "ptime=20");
  ASSERT_TRUE(out);
  // Section 0 had no fmtp, so it gets the new text alone, while section 1 is merged.
  EXPECT_EQ(FmtpOf(AttrLines(*out, 0), "111"), "ptime=20");
  EXPECT_EQ(parseFmtpParams(FmtpOf(AttrLines(*out, 1), "111")), (FmtpParams{{"minptime", "10"}, {"ptime", "20"}}));
}

TEST(SdpEditsTest, TextThatIsNotSdpFails) {
  auto direct = rtc::sdp::SessionDescription::Parse("hello");
  ASSERT_FALSE(direct);
  // The expected cause comes from the parser itself, so only the prefix is fixed by the edits.
  for (auto r : {ModifyOpusParams("hello", "ptime=20"), AddAudioNackFeedback("hello")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "failed to parse SDP: " + direct.error().Message());
  }
}

TEST(AddAudioNackFeedbackTest, Cases) {
  struct Case {
    const char* name;
    std::string media;
    std::vector<std::string> attrs;
    std::vector<std::string> want;
  };
  // The second case shows the exact-match rule: "nack pli" is not "nack". The new line lands right
  // after the rtpmap, ahead of the fmtp.
  std::vector<Case> cases = {
      {"already has nack",
       "audio",
       {"rtpmap:111 opus/48000/2", "rtcp-fb:111 transport-cc", "rtcp-fb:111 nack"},
       {"rtpmap:111 opus/48000/2", "rtcp-fb:111 transport-cc", "rtcp-fb:111 nack"}},
      {"only nack pli: nack added right after the rtpmap",
       "audio",
       {"mid:0", "rtpmap:111 opus/48000/2", "fmtp:111 minptime=10", "rtcp-fb:111 nack pli"},
       {"mid:0", "rtpmap:111 opus/48000/2", "rtcp-fb:111 nack", "fmtp:111 minptime=10", "rtcp-fb:111 nack pli"}},
      {"capitals", "audio", {"rtpmap:96 Opus/48000/2"}, {"rtpmap:96 Opus/48000/2", "rtcp-fb:96 nack"}},
      {"no opus", "audio", {"rtpmap:0 PCMU/8000"}, {"rtpmap:0 PCMU/8000"}},
      {"video untouched", "video", {"rtpmap:111 opus/48000/2"}, {"rtpmap:111 opus/48000/2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sdp = std::string(kSession) + Section(c.media, "111", c.attrs);
    auto out = AddAudioNackFeedback(sdp);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(AttrLines(*out, 0), c.want);
  }
}

TEST(FmtpParamsTest, ParseAndFormat) {
  // Blanks are trimmed, empty items are dropped, "c=" becomes an empty value, and the later a=2
  // replaces a = 1.
  EXPECT_EQ(parseFmtpParams(" a = 1 ; ;b;c=;a=2 "), (FmtpParams{{"a", "2"}, {"b", ""}, {"c", ""}}));
  // Only the first "=" splits the name from the value.
  EXPECT_EQ(parseFmtpParams("apt=98=x"), (FmtpParams{{"apt", "98=x"}}));
  EXPECT_TRUE(parseFmtpParams("").empty());
  EXPECT_EQ(formatFmtpParams({}), "");
  FmtpParams p{{"x", "1"}, {"flag", ""}};
  // Formatting and then parsing returns the same map.
  EXPECT_EQ(parseFmtpParams(formatFmtpParams(p)), p);
  // An empty value is written as the bare name.
  EXPECT_EQ(formatFmtpParams({{"flag", ""}}), "flag");
}

}  // namespace
