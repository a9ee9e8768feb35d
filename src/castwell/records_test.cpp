/*
 * Pins the JSON form of the session API records by marshaling them to exact strings and decoding
 * sample input. The checks cover key names and order, null versus omitted for unset optionals and
 * empty strings, the Body wrapper of the audio start request, and round trips through Unmarshal.
 * Inputs of the wrong shape must fail, and one case shows that decoding tolerates key letter case
 * and extra keys.
 */
#include "castwell/records.h"

#include <gtest/gtest.h>

namespace streamhop::castwell {
namespace {

TEST(CastwellRecordsTest, StartAudioSessionRequestKeys) {
  StartAudioSessionRequest r;
  r.AudioSessionId = "as";
  r.SplitChannels = true;
  // Unset optionals without kOmitEmpty show as null, while the unset TrackMidMappings is left out.
  EXPECT_EQ(*json::Marshal(r),
            R"({"AudioSessionId":"as","EventId":"","TeamId":"","OrganisationId":null,"SdpOffer":"","SdpOffers":null,)"
            R"("SplitChannel":true,"EnableDebugLogging":false,"AudioPacketsStartAtZero":false})");

  r.OrganisationId = "org";
  // Held but empty optionals marshal as [] and {} instead of null or nothing.
  r.SdpOffers = std::vector<SDPOffer>{};
  r.TrackMidMappings = castwell::TrackMidMappings{};
  EXPECT_EQ(*json::Marshal(r),
            R"({"AudioSessionId":"as","EventId":"","TeamId":"","OrganisationId":"org","SdpOffer":"","SdpOffers":[],)"
            R"("SplitChannel":true,"EnableDebugLogging":false,"AudioPacketsStartAtZero":false,"TrackMidMappings":{}})");

  // The brace list follows SDPOffer's field order: connection id, group, SDP, type.
  r.SdpOffers->push_back({"c1", "g", "v=0\r\n", "offer"});
  r.TrackMidMappings->WetAudioMid = "0";
  auto text = *json::Marshal(MediaWorkflowRequest{r});
  EXPECT_NE(text.find(R"("SdpOffers":[{"connectionID":"c1","connectionGroup":"g","sdp":"v=0\r\n","type":"offer"}])"),
            std::string::npos);
  EXPECT_NE(text.find(R"("TrackMidMappings":{"wetAudioMid":"0"})"), std::string::npos);
  EXPECT_TRUE(text.starts_with(R"({"Body":{"AudioSessionId":"as")"));

  // Decoding the marshaled text gives back the fields just set, including the nested offer and
  // mapping.
  auto back = json::Unmarshal<MediaWorkflowRequest>(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Body.SplitChannels);
  EXPECT_EQ(back->Body.OrganisationId, "org");
  EXPECT_EQ(back->Body.TrackMidMappings->WetAudioMid, "0");
  EXPECT_EQ((*back->Body.SdpOffers)[0].Sdp, "v=0\r\n");

  // The client's own spelling of keys differs in letter case at times.
  auto loose = json::Unmarshal<MediaWorkflowRequest>(
      R"({"body":{"audioSessionId":"x","splitchannel":true,"OrganisationId":null,"Extra":[1]}})");
  // Besides the case-insensitive match, the unknown Extra key is ignored, and an explicit null
  // leaves the optional empty.
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->Body.AudioSessionId, "x");
  EXPECT_TRUE(loose->Body.SplitChannels);
  EXPECT_FALSE(loose->Body.OrganisationId);
}

TEST(CastwellRecordsTest, StartAudioSessionResponse) {
  StartAudioSessionResponse r;
  // A default response writes every key, with null for the MediaWorkflow value and for the unset
  // lists.
  EXPECT_EQ(*json::Marshal(r),
            R"({"SdpAnswer":"","MediaWorkflow":null,"AudioSessionId":"","SdpAnswers":null,"WsUrl":"","WsUrls":null,)"
            R"("RtcStatsWsUrl":"","ApiUrl":"","SoundcheckReviewUrl":"","SoundcheckUploadUrl":""})");
  auto in = json::Unmarshal<StartAudioSessionResponse>(
      R"({"MediaWorkflow":{"k":[1,2.5,"x"]},"SdpAnswers":[{"audioSessionId":"b1","apiUrl":"https://s/","eventId":"e",)"
      R"("teamId":"t","connectionID":"c","connectionGroup":"g","sdp":"s","type":"answer"}],"WsUrls":["wss://a"]})");
  ASSERT_TRUE(in);
  // MediaWorkflow keeps whatever JSON was decoded and dumps it back unchanged.
  EXPECT_EQ(in->MediaWorkflow.dump(), R"({"k":[1,2.5,"x"]})");
  ASSERT_EQ(in->SdpAnswers->size(), 1u);
  const auto& a = (*in->SdpAnswers)[0];
  EXPECT_EQ(a.AudioSessionId, "b1");
  EXPECT_EQ(a.ApiUrl, "https://s/");
  EXPECT_EQ(a.ConnectionID, "c");
  EXPECT_EQ(a.TeamId, "t");
  EXPECT_EQ(*in->WsUrls, std::vector<std::string>{"wss://a"});
  // Marshaling the nested answer again keeps its lower-case keys in field order.
  EXPECT_EQ(*json::Marshal(a),
            R"({"audioSessionId":"b1","apiUrl":"https://s/","connectionID":"c","connectionGroup":"g","sdp":"s",)"
            R"("type":"answer","eventId":"e","teamId":"t"})");

  // Each of these has the wrong shape: an object for a list, a number in a string list, a number
  // for a string, and an array at the top level.
  for (const char* bad : {R"({"SdpAnswers":{}})", R"({"WsUrls":[1]})", R"({"SdpAnswer":5})", R"([])"})
    EXPECT_FALSE(json::Unmarshal<StartAudioSessionResponse>(bad)) << bad;
}

TEST(CastwellRecordsTest, VideoRecords) {
  StartVideoSessionRequest s;
  s.Id = "v";
  s.Type = StreamTypeMixed;
  s.Height = 720;
  // Type marshals as its bare integer.
  EXPECT_EQ(*json::Marshal(s), R"({"Id":"v","TeamId":null,"Type":2,"Height":720,"EventId":"","OrganisationId":null,)"
                               R"("NetworkInterfaceId":"","ConnectionId":""})");
  // Unnamed stream types pass unchanged.
  auto odd = json::Unmarshal<StartVideoSessionRequest>(R"({"Type":3,"TeamId":"t"})");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->Type, 3);
  EXPECT_EQ(odd->TeamId, "t");

  SendVideoAnswerRequest a;
  a.SdpAnswer = "ans";
  // Only the empty SdpOffer is dropped; the other empty strings stay.
  EXPECT_EQ(*json::Marshal(a),
            R"({"Id":"","TeamId":"","Type":0,"SdpAnswer":"ans","Height":0,"SessionId":"","HandleId":"",)"
            R"("EventId":"","Origin":"","NetworkInterfaceId":"","ConnectionId":""})");

  SendVideoAnswerResponse r;
  // A default reply leaves out every Kurento and Sfu key as well as ApiUrl.
  EXPECT_EQ(
      *json::Marshal(r),
      R"({"Id":"","UserId":"","WebrtcNodeId":"","PipelineId":"","WebrtcEndpointId":"","SdpAnswer":"",)"
      R"("AuthNonce":"","ConnectionId":"","NetworkInterfaceId":"","RtcStatsWsUrl":"","Height":0,"SFUCandidates":null})");
  auto in = json::Unmarshal<SendVideoAnswerResponse>(
      R"({"SfuMediaPipelineId":"p","SfuUri":"u","SfuWebrtcEndpointId":"w","ApiUrl":"https://sfu","Height":1080,)"
      R"("SFUCandidates":[{"candidate":"c","sdpMid":"0","sdpMLineIndex":1}]})");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->SfuMediaPipelineId, "p");
  EXPECT_EQ(in->Height, 1080);
  EXPECT_EQ(in->SFUCandidates->at(0).SdpMLineIndex, 1);
  auto out = *json::Marshal(*in);
  // The decoded Sfu values come back out in field order, and the empty Kurento keys stay absent.
  EXPECT_NE(out.find(R"("SfuMediaPipelineId":"p","SfuUri":"u","SfuWebrtcEndpointId":"w","ApiUrl":"https://sfu")"),
            std::string::npos);
  EXPECT_EQ(out.find("Kurento"), std::string::npos);

  auto sv = json::Unmarshal<StartVideoSessionResponse>(R"({"SdpOffer":"o","SessionId":"s","HandleId":"h"})");
  ASSERT_TRUE(sv);
  EXPECT_EQ(sv->HandleId, "h");
  // Height rejects a string and a fraction, and a candidate whose candidate field is a number
  // fails too.
  for (const char* bad : {R"({"Height":"1"})", R"({"Height":1.5})", R"({"SFUCandidates":[{"candidate":1}]})"})
    EXPECT_FALSE(json::Unmarshal<SendVideoAnswerResponse>(bad)) << bad;
}

}  // namespace
}  // namespace streamhop::castwell
