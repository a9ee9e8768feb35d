/*
 * Drives each synchroniser Client operation against the fixture's recording server and checks the
 * request sent: method, target with escaped ids, JSON body and content type, and the operation
 * name logged. It also checks that an answer which fails to decode, and a non-success status, both
 * come back as errors.
 */
#include "synchroniser/client.h"

#include <gtest/gtest.h>

#include "fetcher/testing/fixture.h"

namespace streamhop::synchroniser {
namespace {

namespace json = base::json;
using fetcher::testing::Answer;

class SynchroniserClientTest : public fetcher::testing::ClientTest {
 protected:
  SynchroniserClientTest() : client_(NewClient(fetcher_, Logger())) {}

  std::shared_ptr<Client> client_;
};

TEST_F(SynchroniserClientTest, Operations) {
  // Every trailing "/" of the base goes; ids stay inside their segment or query value.
  const std::string base = server_.URL() + "//";
  ASSERT_TRUE(client_->GatherCandidates(ctx_, base, "as/1", "c&d"));
  // Requests().back() is the most recent request, so each check reads the call just made.
  auto r = server_.Requests().back();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/session/gather-candidates/as%2F1?connectionId=c%26d");
  EXPECT_EQ(LastOperation(), "GatherCandidates");

  CandidatesMessage msg;
  msg.Candidates = std::vector<Candidate>{{"candidate:1 1 udp 2 10.0.0.1 4000 typ host", "0", 0, "uf"}};
  ASSERT_TRUE(client_->SendLocalCandidates(ctx_, base, "as1", "c1", msg));
  r = server_.Requests().back();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/session/candidates/as1?connectionId=c1");
  EXPECT_EQ(r.body, R"({"Candidates":[{"candidate":"candidate:1 1 udp 2 10.0.0.1 4000 typ host","sdpMid":"0",)"
                    R"("sdpMLineIndex":0,"usernameFragment":"uf"}]})");
  EXPECT_EQ(*r.Get("Content-Type"), "application/json");
  EXPECT_EQ(LastOperation(), "SendCandidates");

  // An empty CandidatesMessage still sends a body, with Candidates as null.
  ASSERT_TRUE(client_->SendLocalCandidates(ctx_, server_.URL(), "as1", "c1", CandidatesMessage{}));
  EXPECT_EQ(server_.Requests().back().body, R"({"Candidates":null})");

  // The answer is queued before the call it serves, and its lowercase "candidates" key must still
  // fill Candidates.
  server_.Push(Answer(200, R"({"candidates":[{"candidate":"c","sdpMid":"1","sdpMLineIndex":1}]})"));
  auto got = client_->GetRemoteCandidates(ctx_, server_.URL() + "/", "as1", "c1");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->Candidates->size(), 1u);
  EXPECT_EQ((*got->Candidates)[0].SdpMLineIndex, 1);
  r = server_.Requests().back();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/session/candidates/as1?connectionId=c1");
  EXPECT_EQ(LastOperation(), "GetRemoteCandidates");

  // A string where sdpMLineIndex needs an int must fail the whole call with a decode error.
  server_.Push(Answer(200, R"({"Candidates":[{"sdpMLineIndex":"zero"}]})"));
  got = client_->GetRemoteCandidates(ctx_, server_.URL(), "as1", "c1");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("failed to decode response: "));

  server_.Push(Answer(400, "no"));
  auto st = client_->GatherCandidates(ctx_, server_.URL(), "as1", "c1");
  ASSERT_FALSE(st);
  // A 400 surfaces as fetcher::UnexpectedStatusError carrying the status code.
  EXPECT_EQ(base::As<fetcher::UnexpectedStatusError>(st.error())->StatusCode, 400);
}

}  // namespace
}  // namespace streamhop::synchroniser
