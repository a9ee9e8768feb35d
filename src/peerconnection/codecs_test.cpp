/*
 * Checks that configuring the RED encoder adds one interceptor factory and exactly one audio
 * codec: "audio/red" at payload type 63, whose fmtp names Opus (111) for both blocks.
 */
#include "peerconnection/codecs.h"

#include <gtest/gtest.h>

using namespace streamhop;
using namespace streamhop::peerconnection;

TEST(CodecsTest, ConfigureRedundantAudioEncoderRegistersCodecAndFactory) {
  rtc::pc::MediaEngine me;
  rtc::interceptor::Registry reg;
  ConfigureRedundantAudioEncoder(me, reg);
  EXPECT_EQ(reg.Size(), 1u);
  auto codecs = me.Codecs(rtc::pc::MediaKind::kAudio);
  ASSERT_EQ(codecs.size(), 1u);
  EXPECT_EQ(codecs[0].capability.mime_type, "audio/red");
  EXPECT_EQ(codecs[0].capability.sdp_fmtp_line, "111/111");
  EXPECT_EQ(codecs[0].payload_type, 63);
}
