/*
 * Drives the session API client against the fixture's recording server. Each test queues answers,
 * calls one client method, then checks the recorded method, target, body and headers along with
 * the operation name the call logged. The targets show how ids are escaped into paths and queries.
 * Bodies are compared with the records' own marshaling, so the key rules are checked in one place.
 * The failure cases check that decode errors and non-200 statuses reach the caller with their
 * message and type intact.
 */
#include "castwell/client.h"

#include <gtest/gtest.h>

#include "fetcher/testing/fixture.h"

namespace streamhop::castwell {
namespace {

using fetcher::testing::Answer;

class CastwellClientTest : public fetcher::testing::ClientTest {
 protected:
  CastwellClientTest() : client_(NewClient(server_.URL(), fetcher_, Logger())) {}
  // Copies the newest recorded request into last_, so the checks that follow on last_ all read
  // that same request.
  const fetcher::testing::RecordedRequest& Last() {
    last_ = server_.Requests().back();
    return last_;
  }

  std::shared_ptr<Client> client_;
  fetcher::testing::RecordedRequest last_;
};

TEST_F(CastwellClientTest, AudioOperations) {
  StartAudioSessionRequest req;
  req.AudioSessionId = "client-1";
  req.SplitChannels = true;
  // SdpAnswers in the reply is an optional list, which is why it is dereferenced below.
  server_.Push(
      Answer(200, R"({"AudioSessionId":"client-1","SdpAnswers":[{"audioSessionId":"b1","apiUrl":"https://s"}]})"));
  auto start = client_->StartAudioSession(ctx_, req);
  ASSERT_TRUE(start) << start.error().Message();
  EXPECT_EQ((*start->SdpAnswers)[0].ApiUrl, "https://s");
  EXPECT_EQ(Last().method, "PUT");
  EXPECT_EQ(last_.target, "/media-mixing/media-workflow");
  // The start body is the request wrapped under Body.
  EXPECT_EQ(last_.body, *json::Marshal(MediaWorkflowRequest{req}));
  EXPECT_EQ(LastOperation(), "StartAudioSession");

  server_.Push(Answer(200, R"([{"audioSessionId":"b1","sdp":"x"},{"audioSessionId":"b2"}])"));
  auto add = client_->AddPeerToAudioSession(ctx_, req);
  ASSERT_TRUE(add) << add.error().Message();
  ASSERT_EQ(add->size(), 2u);
  EXPECT_EQ((*add)[1].AudioSessionId, "b2");
  EXPECT_EQ(Last().method, "POST");
  EXPECT_EQ(last_.target, "/media-mixing/add-network-connection");
  EXPECT_EQ(last_.body, *json::Marshal(req));  // not wrapped
  EXPECT_EQ(LastOperation(), "AddPeerToAudioSession");

  // A single object where an array is expected makes the decode fail with the decode message.
  server_.Push(Answer(200, R"({"audioSessionId":"b1"})"));
  add = client_->AddPeerToAudioSession(ctx_, req);
  ASSERT_FALSE(add);
  EXPECT_TRUE(add.error().Message().starts_with("failed to decode response: ")) << add.error().Message();

  server_.Push(Answer(200, ""));
  // '/' and '?' are escaped while '=' stays, which keeps the id a single path segment.
  ASSERT_TRUE(client_->StopAudioSession(ctx_, "b/1?x=y"));
  EXPECT_EQ(Last().method, "POST");
  EXPECT_EQ(last_.target, "/session/stop/b%2F1%3Fx=y");
  EXPECT_EQ(last_.body, "{}");
  EXPECT_EQ(*last_.Get("Content-Type"), "application/json");
  EXPECT_EQ(LastOperation(), "StopAudioSession");
}

TEST_F(CastwellClientTest, VideoOperations) {
  StartVideoSessionRequest sreq;
  sreq.Id = "v1";
  server_.Push(Answer(200, R"({"SdpOffer":"o","SessionId":"s","HandleId":"h"})"));
  // The space and slash in the event id become %20 and %2F.
  auto sub = client_->StartVideoSession(ctx_, "ev 1/2", sreq);
  ASSERT_TRUE(sub) << sub.error().Message();
  EXPECT_EQ(sub->SessionId, "s");
  EXPECT_EQ(Last().target, "/webrtc/webrtc-video/subscribe-sfu/ev%201%2F2");
  EXPECT_EQ(last_.method, "POST");
  EXPECT_EQ(last_.body, *json::Marshal(sreq));
  EXPECT_EQ(LastOperation(), "StartVideoSession");

  SendVideoAnswerRequest areq;
  areq.SdpAnswer = "a=ice-pwd:topsecret\r\n";
  server_.Push(Answer(200, R"({"ApiUrl":"https://sfu/","SfuUri":"u","SdpAnswer":"a=ice-pwd:other\r\n"})"));
  // The unreserved characters - _ . ~ pass through unescaped.
  auto ans = client_->SendVideoAnswer(ctx_, "ev", "v-1_.~", areq);
  ASSERT_TRUE(ans) << ans.error().Message();
  EXPECT_EQ(ans->ApiUrl, "https://sfu/");
  EXPECT_EQ(Last().target, "/webrtc/webrtc-video/ev/v-1_.~");
  EXPECT_EQ(last_.body, *json::Marshal(areq));
  EXPECT_EQ(LastOperation(), "SendVideoAnswer");
  // Neither the sent nor the received SDP text may appear in any logged attribute.
  for (const auto& rec : capture_->Records())
    for (const auto& a : rec.attrs) {
      EXPECT_EQ(a.value.Text().find("topsecret"), std::string::npos);
      EXPECT_EQ(a.value.Text().find("other"), std::string::npos);
    }

  // StopVideoSession decodes no reply, so a non-JSON body still succeeds.
  server_.Push(Answer(200, "not decoded"));
  ASSERT_TRUE(client_->StopVideoSession(ctx_, "v1"));
  EXPECT_EQ(Last().method, "DELETE");
  EXPECT_EQ(last_.target, "/webrtc/webrtc-video/v1");
  EXPECT_FALSE(last_.Has("Content-Type"));
  EXPECT_TRUE(last_.body.empty());
  EXPECT_EQ(LastOperation(), "StopVideoSession");

  // In the query, '&' and '=' are encoded and the space becomes '+'.
  ASSERT_TRUE(client_->SendVideoHealthCheck(ctx_, "v1", "e&x=1 2"));
  EXPECT_EQ(Last().method, "GET");
  EXPECT_EQ(last_.target, "/webrtc/webrtc-video/healthcheck/v1?eventId=e%26x%3D1+2");
  EXPECT_FALSE(last_.Has("Content-Type"));
  EXPECT_EQ(LastOperation(), "SendVideoHealthCheck");
}

TEST_F(CastwellClientTest, LogUploadAndErrorsPassUnchanged) {
  std::vector<json::Json> logs = {json::Json{{"msg", "a"}, {"level", "INFO"}}, json::Json{{"n", 1}}};
  ASSERT_TRUE(client_->UploadLogs(ctx_, logs));
  EXPECT_EQ(Last().target, "/log");
  EXPECT_EQ(last_.method, "POST");
  EXPECT_EQ(last_.body, R"([{"msg":"a","level":"INFO"},{"n":1}])");
  EXPECT_EQ(LastOperation(), "UploadLogs");

  // A 404 becomes an UnexpectedStatusError whose message carries the status text and whose
  // StatusCode stays readable.
  server_.Push(Answer(404, "gone"));
  auto st = client_->StopVideoSession(ctx_, "v1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "received non-200 response: 404 Not Found");
  ASSERT_NE(base::As<fetcher::UnexpectedStatusError>(st.error()), nullptr);
  EXPECT_EQ(base::As<fetcher::UnexpectedStatusError>(st.error())->StatusCode, 404);
}

TEST_F(CastwellClientTest, BaseUrlIsUsedUnchanged) {
  // The base URL is joined as given: a trailing slash doubles, and a path prefix is kept.
  auto slashed = NewClient(server_.URL() + "/", fetcher_, base::log::Logger());
  ASSERT_TRUE(slashed->StopVideoSession(ctx_, "v"));
  EXPECT_EQ(Last().target, "//webrtc/webrtc-video/v");
  auto prefixed = NewClient(server_.URL() + "/api/v2", fetcher_, base::log::Logger());
  // An empty batch still sends [] as its body.
  ASSERT_TRUE(prefixed->UploadLogs(ctx_, {}));
  EXPECT_EQ(Last().target, "/api/v2/log");
  EXPECT_EQ(last_.body, "[]");
}

}  // namespace
}  // namespace streamhop::castwell
