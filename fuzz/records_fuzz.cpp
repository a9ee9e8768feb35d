// Decodes arbitrary text as each backend and local-route record. The first byte picks the
// record; the rest is the body. A decoded record must encode, and its encoding must decode
// and encode to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "castwell/records.h"
#include "fetcher/fetcher.h"
#include "fuzz_check.h"
#include "janus/client.h"
#include "synchroniser/client.h"
#include "types/types.h"

using namespace streamhop;
namespace json = base::json;

namespace {

template <class T>
void RoundTrip(std::string_view body) {
  // The answer path refuses deep nesting before decoding; so do we.
  if (!json::CheckDepth(body)) return;
  auto v = json::Unmarshal<T>(body);
  if (!v) return;
  auto first = json::Marshal(*v);
  if (!first) return;  // numbers beyond double range decode to infinity, which does not encode
  auto again = json::Unmarshal<T>(*first);
  FUZZ_CHECK(again.has_value());
  auto second = json::Marshal(*again);
  FUZZ_CHECK(second.has_value());
  FUZZ_CHECK(*first == *second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 14) {
    case 0:
      RoundTrip<castwell::MediaWorkflowRequest>(body);
      break;
    case 1:
      RoundTrip<castwell::StartAudioSessionRequest>(body);
      break;
    case 2:
      RoundTrip<castwell::StartAudioSessionResponse>(body);
      break;
    case 3:
      RoundTrip<std::vector<castwell::SDPAnswer>>(body);
      break;
    case 4:
      RoundTrip<castwell::StartVideoSessionRequest>(body);
      break;
    case 5:
      RoundTrip<castwell::StartVideoSessionResponse>(body);
      break;
    case 6:
      RoundTrip<castwell::SendVideoAnswerRequest>(body);
      break;
    case 7:
      RoundTrip<castwell::SendVideoAnswerResponse>(body);
      break;
    case 8:
      RoundTrip<synchroniser::CandidatesMessage>(body);
      break;
    case 9:
      RoundTrip<janus::CandidatesRequest>(body);
      break;
    case 10:
      RoundTrip<janus::CandidatesResponse>(body);
      break;
    case 11:
      RoundTrip<types::ClientIceCandidateMessage>(body);
      break;
    case 12:
      RoundTrip<types::ServerIceCandidateMessage>(body);
      break;
    case 13:
      RoundTrip<castwell::TrackMidMappings>(body);
      break;
  }
  return 0;
}
