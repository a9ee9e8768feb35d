/*
 * Parses and formats the value text of single SDP attributes, and implements lookup and editing
 * over an AttributeList's ordered vector of attributes. Each ParseX takes the text after the
 * attribute's colon and returns either a value or a "malformed" error that quotes the text; the
 * matching String() writes the same form back. The typed getters on AttributeList run the matching
 * parser over every attribute with that key. Setters keep the position of the first matching
 * attribute and delete any later duplicates.
 */
#include "rtc/sdp/attributes.h"

#include <algorithm>

#include "rtc/sdp/candidate.h"
#include "rtc/sdp/text.h"

namespace streamhop::rtc::sdp {

using base::Fail;
using namespace internal;

namespace {

// Shared by every parser here, so all failures carry the attribute name and the offending text.
base::Error Malformed(std::string_view what, std::string_view value) {
  return base::Error("malformed " + std::string(what) + " attribute " + Quote(value));
}

// Parsed as uint8_t with 127 passed as the limit, matching the 7-bit payload type field of RTP.
std::optional<uint8_t> ParsePayloadType(std::string_view s) { return ParseUint<uint8_t>(s, 127); }

// Results keep list order. A value that fails to parse is skipped instead of failing the call, so
// the result can be shorter than the number of matching keys.
template <class T, class F>
std::vector<T> ParseAll(const AttributeList& list, std::string_view key, F parse) {
  std::vector<T> out;
  for (const Attribute& a : list.attributes) {
    if (a.key != key) continue;
    auto r = parse(a.value);
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace

// has_value separates a flag (bare key) from a valued attribute; an empty value with has_value set
// is written as "key:".
std::string Attribute::String() const { return has_value ? key + ":" + value : key; }

std::string_view DirectionName(Direction d) {
  switch (d) {
    case Direction::kSendRecv:
      return "sendrecv";
    case Direction::kSendOnly:
      return "sendonly";
    case Direction::kRecvOnly:
      return "recvonly";
    case Direction::kInactive:
      return "inactive";
  }
  // Reached only for a value outside the four enumerators.
  return "sendrecv";
}

// The match ignores case, so "SENDONLY" parses here; GetDirection and SetDirection additionally
// require the exact lowercase spelling.
std::optional<Direction> ParseDirection(std::string_view name) {
  for (Direction d : {Direction::kSendRecv, Direction::kSendOnly, Direction::kRecvOnly, Direction::kInactive})
    if (EqualsIgnoreCase(name, DirectionName(d))) return d;
  return std::nullopt;
}

std::string RtpMap::String() const {
  std::string s = std::to_string(payload_type) + " " + encoding + "/" + std::to_string(clock_rate);
  if (channels) s += "/" + std::to_string(*channels);
  return s;
}

// Form is "pt encoding/rate[/channels]"; for example, "111 opus/48000/2" gives payload type 111,
// encoding opus, clock rate 48000 and 2 channels.
Result<RtpMap> ParseRtpMap(std::string_view value) {
  auto [pt_text, rest] = SplitFirstField(value);
  rest = Trim(rest);
  RtpMap m;
  auto pt = ParsePayloadType(pt_text);
  if (!pt) return Fail(Malformed("rtpmap", value));
  m.payload_type = *pt;
  size_t slash = rest.find('/');
  // A slash at index 0 would mean an empty encoding name.
  if (slash == std::string_view::npos || slash == 0) return Fail(Malformed("rtpmap", value));
  m.encoding = std::string(rest.substr(0, slash));
  std::string_view params = rest.substr(slash + 1);
  size_t slash2 = params.find('/');
  // With no second slash, substr(0, npos) takes the whole remainder as the rate.
  auto rate = ParseUint<uint32_t>(params.substr(0, slash2));
  if (!rate) return Fail(Malformed("rtpmap", value));
  m.clock_rate = *rate;
  if (slash2 != std::string_view::npos) {
    auto ch = ParseUint<uint32_t>(params.substr(slash2 + 1));
    if (!ch) return Fail(Malformed("rtpmap", value));
    m.channels = *ch;
  }
  return m;
}

std::string Fmtp::String() const {
  return parameters.empty() ? std::to_string(payload_type) : std::to_string(payload_type) + " " + parameters;
}

// The parameter text is kept raw; ParseFmtpParameters splits it when needed.
Result<Fmtp> ParseFmtp(std::string_view value) {
  auto [pt_text, rest] = SplitFirstField(value);
  auto pt = ParsePayloadType(pt_text);
  if (!pt) return Fail(Malformed("fmtp", value));
  return Fmtp{*pt, std::string(rest)};
}

// Splits on ';' and at the first '=' in each piece, trimming every part. Empty pieces, such as
// those from "a=1;;b" or a trailing ';', are dropped. A piece with no '=' becomes a name with an
// empty value. Duplicate names are kept in order; for example, "minptime=10; useinbandfec=1" gives
// (minptime, 10) and (useinbandfec, 1).
FmtpParameters ParseFmtpParameters(std::string_view text) {
  FmtpParameters out;
  while (!text.empty()) {
    size_t semi = text.find(';');
    std::string_view piece = Trim(text.substr(0, semi));
    text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(std::string(piece), std::string());
    } else {
      out.emplace_back(std::string(Trim(piece.substr(0, eq))), std::string(Trim(piece.substr(eq + 1))));
    }
  }
  return out;
}

// Joins with ';' and no spaces, and writes a parameter with an empty value as its bare name.
std::string FormatFmtpParameters(const FmtpParameters& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += ';';
    out += name;
    if (!value.empty()) out += "=" + value;
  }
  return out;
}

// The name is compared without regard to case, and the first match wins.
std::optional<std::string> FmtpParameter(const FmtpParameters& params, std::string_view name) {
  for (const auto& [n, v] : params)
    if (EqualsIgnoreCase(n, name)) return v;
  return std::nullopt;
}

std::string RtcpFb::String() const {
  // An absent payload type is written as the wildcard "*", which ParseRtcpFb reads back as absent.
  std::string s = payload_type ? std::to_string(*payload_type) : "*";
  s += " " + type;
  if (!parameter.empty()) s += " " + parameter;
  return s;
}

Result<RtcpFb> ParseRtcpFb(std::string_view value) {
  auto [pt_text, rest] = SplitFirstField(value);
  RtcpFb fb;
  if (pt_text != "*") {
    auto pt = ParsePayloadType(pt_text);
    if (!pt) return Fail(Malformed("rtcp-fb", value));
    fb.payload_type = *pt;
  }
  auto [type, param] = SplitFirstField(rest);
  if (type.empty()) return Fail(Malformed("rtcp-fb", value));
  fb.type = std::string(type);
  // Everything after the type, trimmed; for example, "96 nack pli" gives type nack and parameter
  // pli, and "* transport-cc" has no payload type and an empty parameter.
  fb.parameter = std::string(Trim(param));
  return fb;
}

std::string ExtMap::String() const {
  std::string s = std::to_string(id);
  if (direction) s += "/" + std::string(DirectionName(*direction));
  s += " " + uri;
  if (!attributes.empty()) s += " " + attributes;
  return s;
}

// Form is "id[/direction] uri [attributes]". Id 0 is rejected, and an unknown direction after a
// slash fails the whole value.
Result<ExtMap> ParseExtMap(std::string_view value) {
  auto [head, rest] = SplitFirstField(value);
  ExtMap e;
  size_t slash = head.find('/');
  auto id = ParseUint<uint16_t>(head.substr(0, slash));
  if (!id || *id == 0) return Fail(Malformed("extmap", value));
  e.id = *id;
  if (slash != std::string_view::npos) {
    e.direction = ParseDirection(head.substr(slash + 1));
    if (!e.direction) return Fail(Malformed("extmap", value));
  }
  auto [uri, attrs] = SplitFirstField(rest);
  if (uri.empty()) return Fail(Malformed("extmap", value));
  e.uri = std::string(uri);
  e.attributes = std::string(Trim(attrs));
  return e;
}

std::string Msid::String() const { return track_id.empty() ? stream_id : stream_id + " " + track_id; }

// One or two whitespace-separated fields: the stream id and an optional track id.
Result<Msid> ParseMsid(std::string_view value) {
  auto f = Fields(value);
  if (f.empty() || f.size() > 2) return Fail(Malformed("msid", value));
  return Msid{std::string(f[0]), f.size() > 1 ? std::string(f[1]) : std::string()};
}

std::string Ssrc::String() const {
  std::string s = std::to_string(ssrc) + " " + attribute;
  if (has_value) s += ":" + value;
  return s;
}

// Form is "ssrc attribute[:value]". Only the first colon splits, so "1234 cname:a:b" gives
// attribute cname with value "a:b". has_value keeps "cname:" apart from a bare "cname".
Result<Ssrc> ParseSsrc(std::string_view value) {
  auto [id_text, rest] = SplitFirstField(value);
  auto id = ParseUint<uint32_t>(id_text);
  if (!id || rest.empty()) return Fail(Malformed("ssrc", value));
  Ssrc s;
  s.ssrc = *id;
  size_t colon = rest.find(':');
  s.attribute = std::string(rest.substr(0, colon));
  if (s.attribute.empty()) return Fail(Malformed("ssrc", value));
  if (colon != std::string_view::npos) {
    s.has_value = true;
    s.value = std::string(rest.substr(colon + 1));
  }
  return s;
}

std::string SsrcGroup::String() const {
  std::string s = semantics;
  for (uint32_t id : ssrcs) s += " " + std::to_string(id);
  return s;
}

// Needs the semantics and at least one SSRC; any non-numeric id fails the whole group.
Result<SsrcGroup> ParseSsrcGroup(std::string_view value) {
  auto f = Fields(value);
  if (f.size() < 2) return Fail(Malformed("ssrc-group", value));
  SsrcGroup g;
  g.semantics = std::string(f[0]);
  for (size_t i = 1; i < f.size(); ++i) {
    auto id = ParseUint<uint32_t>(f[i]);
    if (!id) return Fail(Malformed("ssrc-group", value));
    g.ssrcs.push_back(*id);
  }
  return g;
}

std::string Fingerprint::String() const { return hash_function + " " + value; }

// Exactly two fields, the hash function name and the digest text, stored as written.
Result<Fingerprint> ParseFingerprint(std::string_view value) {
  auto f = Fields(value);
  if (f.size() != 2) return Fail(Malformed("fingerprint", value));
  return Fingerprint{std::string(f[0]), std::string(f[1])};
}

std::string_view SetupRoleName(SetupRole r) {
  switch (r) {
    case SetupRole::kActpass:
      return "actpass";
    case SetupRole::kActive:
      return "active";
    case SetupRole::kPassive:
      return "passive";
    case SetupRole::kHoldconn:
      return "holdconn";
  }
  // Reached only for a value outside the four enumerators.
  return "actpass";
}

// Trims first, because this value comes straight from AttributeValue, and then matches without
// regard to case.
std::optional<SetupRole> ParseSetupRole(std::string_view name) {
  name = Trim(name);
  for (SetupRole r : {SetupRole::kActpass, SetupRole::kActive, SetupRole::kPassive, SetupRole::kHoldconn})
    if (EqualsIgnoreCase(name, SetupRoleName(r))) return r;
  return std::nullopt;
}

std::string Group::String() const {
  std::string s = semantics;
  for (const auto& m : mids) s += " " + m;
  return s;
}

// Only the semantics is required; a group may list no mids.
Result<Group> ParseGroup(std::string_view value) {
  auto f = Fields(value);
  if (f.empty()) return Fail(Malformed("group", value));
  Group g;
  g.semantics = std::string(f[0]);
  for (size_t i = 1; i < f.size(); ++i) g.mids.emplace_back(f[i]);
  return g;
}

std::string MsidSemantic::String() const {
  std::string s = semantic;
  for (const auto& id : ids) s += " " + id;
  return s;
}

Result<MsidSemantic> ParseMsidSemantic(std::string_view value) {
  auto f = Fields(value);
  if (f.empty()) return Fail(Malformed("msid-semantic", value));
  MsidSemantic m;
  m.semantic = std::string(f[0]);
  for (size_t i = 1; i < f.size(); ++i) m.ids.emplace_back(f[i]);
  return m;
}

// Returns the first match in list order. The pointer aims into the vector, so any insert or erase
// on the list can invalidate it.
const Attribute* AttributeList::FindAttribute(std::string_view key) const {
  for (const Attribute& a : attributes)
    if (a.key == key) return &a;
  return nullptr;
}

std::vector<const Attribute*> AttributeList::FindAttributes(std::string_view key) const {
  std::vector<const Attribute*> out;
  for (const Attribute& a : attributes)
    if (a.key == key) out.push_back(&a);
  return out;
}

std::optional<std::string> AttributeList::AttributeValue(std::string_view key) const {
  const Attribute* a = FindAttribute(key);
  if (!a) return std::nullopt;
  return a->value;
}

void AttributeList::AddAttribute(std::string key, std::string value) {
  attributes.emplace_back(std::move(key), std::move(value));
}

void AttributeList::AddFlag(std::string key) { attributes.emplace_back(std::move(key)); }

// A position past the end is clamped, so the attribute is appended.
void AttributeList::InsertAttribute(size_t position, Attribute a) {
  position = std::min(position, attributes.size());
  attributes.insert(attributes.begin() + static_cast<std::ptrdiff_t>(position), std::move(a));
}

namespace {

// For example, setting x=3 on [a, x=1, b, x=2] gives [a, x=3, b]; with no x present the new
// attribute goes at the end.
void SetFirst(std::vector<Attribute>& attrs, std::string_view key, Attribute replacement) {
  auto first = std::find_if(attrs.begin(), attrs.end(), [&](const Attribute& a) { return a.key == key; });
  if (first == attrs.end()) {
    attrs.push_back(std::move(replacement));
    return;
  }
  *first = std::move(replacement);
  // Removal starts after first, because the replacement has the same key and would otherwise be
  // erased too.
  attrs.erase(std::remove_if(first + 1, attrs.end(), [&](const Attribute& a) { return a.key == key; }), attrs.end());
}

}  // namespace

void AttributeList::SetAttribute(std::string_view key, std::string value) {
  SetFirst(attributes, key, Attribute(std::string(key), std::move(value)));
}

void AttributeList::SetFlag(std::string_view key) { SetFirst(attributes, key, Attribute(std::string(key))); }

size_t AttributeList::RemoveAttributes(std::string_view key) {
  return RemoveAttributesIf([&](const Attribute& a) { return a.key == key; });
}

// Each getter parses on every call and skips entries that do not parse.
std::vector<Msid> AttributeList::Msids() const { return ParseAll<Msid>(*this, "msid", ParseMsid); }
std::vector<Ssrc> AttributeList::Ssrcs() const { return ParseAll<Ssrc>(*this, "ssrc", ParseSsrc); }
std::vector<SsrcGroup> AttributeList::SsrcGroups() const {
  return ParseAll<SsrcGroup>(*this, "ssrc-group", ParseSsrcGroup);
}
std::vector<RtpMap> AttributeList::RtpMaps() const { return ParseAll<RtpMap>(*this, "rtpmap", ParseRtpMap); }
std::vector<Fmtp> AttributeList::Fmtps() const { return ParseAll<Fmtp>(*this, "fmtp", ParseFmtp); }
std::vector<RtcpFb> AttributeList::RtcpFbs() const { return ParseAll<RtcpFb>(*this, "rtcp-fb", ParseRtcpFb); }
std::vector<ExtMap> AttributeList::ExtMaps() const { return ParseAll<ExtMap>(*this, "extmap", ParseExtMap); }
std::vector<Fingerprint> AttributeList::Fingerprints() const {
  return ParseAll<Fingerprint>(*this, "fingerprint", ParseFingerprint);
}
std::vector<Candidate> AttributeList::Candidates() const {
  return ParseAll<Candidate>(*this, "candidate", ParseCandidate);
}
std::vector<Group> AttributeList::Groups() const { return ParseAll<Group>(*this, "group", ParseGroup); }
std::vector<MsidSemantic> AttributeList::MsidSemantics() const {
  return ParseAll<MsidSemantic>(*this, "msid-semantic", ParseMsidSemantic);
}

// Only valueless attributes whose key is exactly one of the four lowercase names count; "SendOnly"
// passes ParseDirection but fails the equality test. The first such attribute wins.
std::optional<Direction> AttributeList::GetDirection() const {
  for (const Attribute& a : attributes) {
    if (a.has_value) continue;
    if (auto d = ParseDirection(a.key); d && a.key == DirectionName(*d)) return d;
  }
  return std::nullopt;
}

// Uses the same test as GetDirection: the first direction flag is replaced in place and every
// later one is removed, or the new flag is appended when none exists.
void AttributeList::SetDirection(Direction d) {
  auto is_direction = [](const Attribute& a) {
    auto parsed = ParseDirection(a.key);
    return !a.has_value && parsed && a.key == DirectionName(*parsed);
  };
  auto first = std::find_if(attributes.begin(), attributes.end(), is_direction);
  if (first == attributes.end()) {
    attributes.emplace_back(std::string(DirectionName(d)));
    return;
  }
  *first = Attribute(std::string(DirectionName(d)));
  attributes.erase(std::remove_if(first + 1, attributes.end(), is_direction), attributes.end());
}

// Tokens from every ice-options attribute are merged in list order.
std::vector<std::string> AttributeList::IceOptions() const {
  std::vector<std::string> out;
  for (const Attribute* a : FindAttributes("ice-options"))
    for (auto f : Fields(a->value)) out.emplace_back(f);
  return out;
}

// An unrecognised role yields nullopt, the same as no setup attribute.
std::optional<SetupRole> AttributeList::Setup() const {
  auto v = AttributeValue("setup");
  if (!v) return std::nullopt;
  return ParseSetupRole(*v);
}

// Matches the semantics "BUNDLE" exactly, with case, and returns the first such group in list
// order.
std::optional<Group> AttributeList::BundleGroup() const {
  for (auto& g : Groups())
    if (g.semantics == "BUNDLE") return g;
  return std::nullopt;
}

}  // namespace streamhop::rtc::sdp
