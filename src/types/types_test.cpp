/*
 * Checks the JSON form of the ICE candidate messages: the keys an empty message writes, a round
 * trip through Marshal and Unmarshal, lenient reading of key case, and the inputs that must be
 * refused.
 */
#include "types/types.h"

#include <gtest/gtest.h>

namespace streamhop::types {
namespace {

namespace json = base::json;

TEST(TypesTest, CandidateMessagesRoundTrip) {
  ClientIceCandidateMessage m;
  // An unset Candidates list is written as null, while the empty vector set next is written as [],
  // so the two stay distinct.
  EXPECT_EQ(*json::Marshal(m), R"({"Candidates":null,"StreamTime":0,"ApiUrl":""})");
  m.Candidates = std::vector<IceCandidate>{};
  m.StreamTime = 12.5;
  EXPECT_EQ(*json::Marshal(m), R"({"Candidates":[],"StreamTime":12.5,"ApiUrl":""})");
  m.Candidates->push_back({"candidate:1 1 udp 1 127.0.0.1 5000 typ host", "0", 0});
  auto back = json::Unmarshal<ClientIceCandidateMessage>(*json::Marshal(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->Candidates, *m.Candidates);
  EXPECT_EQ(*json::Marshal(ServerIceCandidateMessage{}), R"({"Candidates":null})");

  // Keys of other letter case are taken; unknown keys and usernameFragment are ignored.
  auto read = json::Unmarshal<ServerIceCandidateMessage>(
      R"({"candidates":[{"Candidate":"c","SDPMID":"1","sdpMLineIndex":2,"usernameFragment":"u"}],"x":1})");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->Candidates->size(), 1u);
  // All three fields arrive even though their keys were spelt "Candidate", "SDPMID" and
  // "sdpMLineIndex".
  EXPECT_EQ((*read->Candidates)[0], (IceCandidate{"c", "1", 2}));
  EXPECT_EQ(*json::Marshal((*read->Candidates)[0]), R"({"candidate":"c","sdpMid":"1","sdpMLineIndex":2})");

  // Each input carries a value of the wrong JSON kind: an object for the list, a string for a
  // number, or 0.5 where a whole index is required.
  for (const char* bad : {R"({"Candidates":{}})", R"({"Candidates":[{"sdpMLineIndex":"1"}]})",
                          R"({"StreamTime":"now"})", R"({"Candidates":[{"sdpMLineIndex":0.5}]})"})
    EXPECT_FALSE(json::Unmarshal<ClientIceCandidateMessage>(bad)) << bad;
}

}  // namespace
}  // namespace streamhop::types
