/*
 * Pulls the claims object out of a JWT carried in the JWT cookie. The token must have exactly
 * three dot-separated parts, and the header must decode to a JSON object whose alg is a listed
 * name. The payload object is then returned, and the third part is never examined.
 * UserIDFromClaims and FeatureFlagInClaims read the sub and ff fields from that object.
 */
#include "router/claims.h"

#include <array>

#include "fetcher/cookie.h"

namespace streamhop::router {
namespace {

namespace json = base::json;

int Base64URLValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Unpadded base64url; leftover bits of the last character are ignored.
std::optional<std::string> DecodeBase64URL(std::string_view in) {
  // One leftover character carries only 6 bits, less than a byte, so such a length cannot be
  // valid.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    int v = Base64URLValue(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // Worked example: "TWE" is 19, 22, 4. After W, acc is 1238 with 12 bits, yielding 1238 >> 4 =
    // 77 ('M'). After E, acc is 79236 with 10 bits, yielding (79236 >> 2) & 0xff = 97 ('a'). The
    // last 2 bits stay unused.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::optional<json::Json> DecodeObject(std::string_view part) {
  auto raw = DecodeBase64URL(part);
  if (!raw) return std::nullopt;
  auto j = json::Parse(*raw);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

bool KnownAlg(const std::string& alg) {
  static constexpr std::array<std::string_view, 14> kAlgs = {"HS256", "HS384", "HS512", "RS256", "RS384",
                                                             "RS512", "ES256", "ES384", "ES512", "PS256",
                                                             "PS384", "PS512", "EdDSA", "none"};
  for (auto a : kAlgs)
    if (a == alg) return true;
  return false;
}

}  // namespace

std::optional<json::Json> DecodeJWTClaims(std::string_view token) {
  size_t d1 = token.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  size_t d2 = token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) return std::nullopt;
  auto header = DecodeObject(token.substr(0, d1));
  if (!header) return std::nullopt;
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string() || !KnownAlg(alg->get<std::string>())) return std::nullopt;
  return DecodeObject(token.substr(d1 + 1, d2 - d1 - 1));
}

std::optional<json::Json> ClaimsFromCookieHeader(std::string_view cookieHeader) {
  if (cookieHeader.empty()) return std::nullopt;
  auto cookies = fetcher::ParseCookieHeader(cookieHeader);
  if (!cookies) return std::nullopt;
  // Only the first cookie named JWT is decoded; later ones are never looked at, even if decoding
  // the first fails.
  for (const auto& c : *cookies) {
    if (c.Name != "JWT") continue;
    std::string_view v = c.Value;
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return DecodeJWTClaims(v);
  }
  return std::nullopt;
}

std::string UserIDFromClaims(const json::Json& claims) {
  auto it = claims.find("sub");
  if (it == claims.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

bool FeatureFlagInClaims(const json::Json& claims, uint32_t flagID) {
  auto it = claims.find("ff");
  if (it == claims.end() || !it->is_array()) return false;
  for (const auto& e : *it)
    if (e.is_number() && e.get<double>() == static_cast<double>(flagID)) return true;
  return false;
}

}  // namespace streamhop::router
