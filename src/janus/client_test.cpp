/*
 * Tests the janus client's URL building and request plumbing against the fetcher fixture's server.
 * The query appears only with all three SFU identifiers, and the tests check path and query
 * escaping, trailing-slash trimming, method, body and the operation name each call logs. They also
 * check how an HTTP error status and an undecodable response come back. Each request is read back
 * from the last entry of server_.Requests().
 */
#include "janus/client.h"

#include <gtest/gtest.h>

#include "fetcher/testing/fixture.h"

namespace streamhop::janus {
namespace {

using fetcher::testing::Answer;

TEST(JanusQueryTest, AllThreeIdentifiersOrNothing) {
  // The whole SFU URI is query-escaped, so its ":", "/" and "?" all become percent codes.
  EXPECT_EQ(queryParams(Endpoint{"x", "p", "w", "ws://sfu:1/a?b"}),
            "?sfuMediaPipelineId=p&sfuWebrtcEndpointId=w&sfuUri=ws%3A%2F%2Fsfu%3A1%2Fa%3Fb");
  // Leaving out any one of the three identifiers drops the whole query, not just its own
  // parameter.
  EXPECT_EQ(queryParams(Endpoint{"x", "p", "w", ""}), "");
  EXPECT_EQ(queryParams(Endpoint{"x", "", "w", "u"}), "");
  EXPECT_EQ(queryParams(Endpoint{"x", "p", "", "u"}), "");
}

class JanusClientTest : public fetcher::testing::ClientTest {
 protected:
  JanusClientTest() : client_(NewClient(fetcher_, Logger())) {}

  std::shared_ptr<Client> client_;
};

TEST_F(JanusClientTest, Operations) {
  // The base URL has three trailing slashes, and the identifiers hold a space, "&" and "://", so
  // trimming and query escaping both show in every target below.
  Endpoint ep{server_.URL() + "/sfu-api///", "pipe 1", "end&1", "wss://sfu"};
  const std::string q = "?sfuMediaPipelineId=pipe+1&sfuWebrtcEndpointId=end%261&sfuUri=wss%3A%2F%2Fsfu";

  // The "/" in the team ID and the "?" in the session ID must come out path-escaped.
  ASSERT_TRUE(client_->GatherCandidates(ctx_, ep, "team/1", "v?1"));
  auto r = server_.Requests().back();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/sfu-api/webrtc/webrtc-video/gather-candidates/team%2F1/v%3F1" + q);
  EXPECT_EQ(LastOperation(), "GatherCandidates");

  CandidatesRequest req;
  req.Candidates = std::vector<Candidate>{};
  ASSERT_TRUE(client_->SendLocalCandidates(ctx_, ep, "t", "v", req));
  r = server_.Requests().back();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/sfu-api/webrtc/webrtc-video/candidates/t/v" + q);
  EXPECT_EQ(r.body, R"({"candidates":[]})");
  EXPECT_EQ(LastOperation(), "SendLocalCandidates");

  // The pushed 200 answer carries one candidate for GetRemoteCandidates to decode into resp.
  server_.Push(
      Answer(200, R"({"candidates":[{"candidate":"c","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"u"}]})"));
  CandidatesResponse resp;
  ASSERT_TRUE(client_->GetRemoteCandidates(ctx_, ep, "t", "v", &resp));
  ASSERT_EQ(resp.Candidates->size(), 1u);
  EXPECT_EQ((*resp.Candidates)[0].UsernameFragment, "u");
  r = server_.Requests().back();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/sfu-api/webrtc/webrtc-video/candidates/t/v" + q);
  EXPECT_EQ(LastOperation(), "GetRemoteCandidates");

  // Without an SFU URI there is no query at all.
  ep.SFUURI.clear();
  ASSERT_TRUE(client_->GatherCandidates(ctx_, ep, "t", "v"));
  EXPECT_EQ(server_.Requests().back().target, "/sfu-api/webrtc/webrtc-video/gather-candidates/t/v");

  // A 404 answer must surface as an UnexpectedStatusError that carries the status code.
  server_.Push(Answer(404, ""));
  auto st = client_->GatherCandidates(ctx_, ep, "t", "v");
  ASSERT_FALSE(st);
  EXPECT_EQ(base::As<fetcher::UnexpectedStatusError>(st.error())->StatusCode, 404);

  // "candidates" as a string instead of an array makes decoding fail.
  server_.Push(Answer(200, R"({"candidates":"none"})"));
  st = client_->GetRemoteCandidates(ctx_, ep, "t", "v", &resp);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to decode response: "));
}

}  // namespace
}  // namespace streamhop::janus
