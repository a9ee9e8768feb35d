// Typed views of the SDP attributes a WebRTC peer reads and writes. Each value type parses
// from, and writes back to, the text after "a=<key>:" so edits keep the attribute list
// order and unknown attributes stay verbatim.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace streamhop::rtc::sdp {

using base::Result;

// One "a=" line: key, and value when the line had a ":" (a=rtcp-mux has none).
struct Attribute {
  std::string key;
  std::string value;
  bool has_value = false;

  Attribute() = default;
  explicit Attribute(std::string k) : key(std::move(k)) {}
  Attribute(std::string k, std::string v) : key(std::move(k)), value(std::move(v)), has_value(true) {}

  // The line's text after "a=".
  std::string String() const;
  bool operator==(const Attribute&) const = default;
};

enum class Direction { kSendRecv, kSendOnly, kRecvOnly, kInactive };
std::string_view DirectionName(Direction d);
std::optional<Direction> ParseDirection(std::string_view name);

// a=rtpmap:<pt> <encoding>/<clock rate>[/<channels>]
struct RtpMap {
  uint8_t payload_type = 0;
  std::string encoding;
  uint32_t clock_rate = 0;
  std::optional<uint32_t> channels;
  std::string String() const;
  bool operator==(const RtpMap&) const = default;
};
Result<RtpMap> ParseRtpMap(std::string_view value);

// a=fmtp:<pt> <parameters>; the parameter text is kept as written.
struct Fmtp {
  uint8_t payload_type = 0;
  std::string parameters;
  std::string String() const;
  bool operator==(const Fmtp&) const = default;
};
Result<Fmtp> ParseFmtp(std::string_view value);

// "name=value;name;..." in order; a bare name has an empty value.
using FmtpParameters = std::vector<std::pair<std::string, std::string>>;
FmtpParameters ParseFmtpParameters(std::string_view text);
std::string FormatFmtpParameters(const FmtpParameters& params);
// Value of the first parameter with that name (names compare case-insensitively).
std::optional<std::string> FmtpParameter(const FmtpParameters& params, std::string_view name);

// a=rtcp-fb:<pt|*> <type> [<parameter>]
struct RtcpFb {
  std::optional<uint8_t> payload_type;  // none for "*"
  std::string type;
  std::string parameter;
  std::string String() const;
  bool operator==(const RtcpFb&) const = default;
};
Result<RtcpFb> ParseRtcpFb(std::string_view value);

// a=extmap:<id>[/<direction>] <uri> [<extension attributes>]
struct ExtMap {
  uint16_t id = 0;
  std::optional<Direction> direction;
  std::string uri;
  std::string attributes;
  std::string String() const;
  bool operator==(const ExtMap&) const = default;
};
Result<ExtMap> ParseExtMap(std::string_view value);

// a=msid:<stream id> [<track id>]
struct Msid {
  std::string stream_id;
  std::string track_id;
  std::string String() const;
  bool operator==(const Msid&) const = default;
};
Result<Msid> ParseMsid(std::string_view value);

// a=ssrc:<ssrc> <attribute>[:<value>]
struct Ssrc {
  uint32_t ssrc = 0;
  std::string attribute;
  std::string value;
  bool has_value = false;
  std::string String() const;
  bool operator==(const Ssrc&) const = default;
};
Result<Ssrc> ParseSsrc(std::string_view value);

// a=ssrc-group:<semantics> <ssrc>... (FID: primary then retransmission)
struct SsrcGroup {
  std::string semantics;
  std::vector<uint32_t> ssrcs;
  std::string String() const;
  bool operator==(const SsrcGroup&) const = default;
};
Result<SsrcGroup> ParseSsrcGroup(std::string_view value);

// a=fingerprint:<hash function> <hex pairs>
struct Fingerprint {
  std::string hash_function;
  std::string value;
  std::string String() const;
  bool operator==(const Fingerprint&) const = default;
};
Result<Fingerprint> ParseFingerprint(std::string_view value);

enum class SetupRole { kActpass, kActive, kPassive, kHoldconn };
std::string_view SetupRoleName(SetupRole r);
std::optional<SetupRole> ParseSetupRole(std::string_view name);

// a=group:<semantics> <mid>... (BUNDLE, LS)
struct Group {
  std::string semantics;
  std::vector<std::string> mids;
  std::string String() const;
  bool operator==(const Group&) const = default;
};
Result<Group> ParseGroup(std::string_view value);

// a=msid-semantic:<semantic> [<id>...]; written with or without a blank after the colon.
struct MsidSemantic {
  std::string semantic;
  std::vector<std::string> ids;
  std::string String() const;
  bool operator==(const MsidSemantic&) const = default;
};
Result<MsidSemantic> ParseMsidSemantic(std::string_view value);

struct Candidate;

// The ordered attribute list of a session or a media section, with typed accessors.
// Collection accessors skip attributes whose value does not parse.
class AttributeList {
 public:
  std::vector<Attribute> attributes;

  const Attribute* FindAttribute(std::string_view key) const;
  std::vector<const Attribute*> FindAttributes(std::string_view key) const;
  bool HasAttribute(std::string_view key) const { return FindAttribute(key) != nullptr; }
  // Value of the first attribute with that key.
  std::optional<std::string> AttributeValue(std::string_view key) const;

  void AddAttribute(std::string key, std::string value);
  void AddFlag(std::string key);
  void AddAttribute(Attribute a) { attributes.push_back(std::move(a)); }
  // Inserts at position (clamped to the end).
  void InsertAttribute(size_t position, Attribute a);
  // Inserts right after the first attribute for which pred holds, or at the end.
  template <class Pred>
  void InsertAttributeAfter(Pred pred, Attribute a) {
    for (size_t i = 0; i < attributes.size(); ++i) {
      if (pred(attributes[i])) {
        InsertAttribute(i + 1, std::move(a));
        return;
      }
    }
    attributes.push_back(std::move(a));
  }
  // Replaces the first attribute with that key in place and drops later ones; appends
  // when there is none.
  void SetAttribute(std::string_view key, std::string value);
  void SetFlag(std::string_view key);
  // Removes every attribute with that key; returns how many.
  size_t RemoveAttributes(std::string_view key);
  template <class Pred>
  size_t RemoveAttributesIf(Pred pred) {
    size_t before = attributes.size();
    std::erase_if(attributes, pred);
    return before - attributes.size();
  }

  std::optional<std::string> Mid() const { return AttributeValue("mid"); }
  std::vector<Msid> Msids() const;
  std::vector<Ssrc> Ssrcs() const;
  std::vector<SsrcGroup> SsrcGroups() const;
  std::vector<RtpMap> RtpMaps() const;
  std::vector<Fmtp> Fmtps() const;
  std::vector<RtcpFb> RtcpFbs() const;
  std::vector<ExtMap> ExtMaps() const;
  // The first of a=sendrecv/sendonly/recvonly/inactive, if any.
  std::optional<Direction> GetDirection() const;
  // Replaces the existing direction attribute in place (others removed), else appends.
  void SetDirection(Direction d);
  std::optional<std::string> IceUfrag() const { return AttributeValue("ice-ufrag"); }
  std::optional<std::string> IcePwd() const { return AttributeValue("ice-pwd"); }
  std::vector<std::string> IceOptions() const;
  bool IceLite() const { return HasAttribute("ice-lite"); }
  std::vector<Fingerprint> Fingerprints() const;
  std::optional<SetupRole> Setup() const;
  std::vector<Candidate> Candidates() const;
  bool EndOfCandidates() const { return HasAttribute("end-of-candidates"); }
  std::vector<Group> Groups() const;
  // The first a=group:BUNDLE.
  std::optional<Group> BundleGroup() const;
  bool RtcpMux() const { return HasAttribute("rtcp-mux"); }
  bool RtcpRsize() const { return HasAttribute("rtcp-rsize"); }
  std::vector<MsidSemantic> MsidSemantics() const;

  bool operator==(const AttributeList&) const = default;
};

}  // namespace streamhop::rtc::sdp
