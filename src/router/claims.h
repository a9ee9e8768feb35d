// The caller's token: the "JWT" cookie read as a compact token whose claims give the user id and
// feature flags. The signature is not checked here: the service holds no key, and the same
// cookie goes unchanged to the backend, which does check it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace streamhop::router {

// The claims object of a compact token (header.claims.signature), or nullopt when it does not
// decode: three parts, base64url without padding, JSON objects, a known "alg".
std::optional<base::json::Json> DecodeJWTClaims(std::string_view token);

// Claims of the first cookie named exactly "JWT" in a Cookie header; nullopt when the header
// does not parse, holds no such cookie, or that cookie does not decode.
std::optional<base::json::Json> ClaimsFromCookieHeader(std::string_view cookieHeader);

// "sub" when it is a JSON string, else "".
std::string UserIDFromClaims(const base::json::Json& claims);
// True when "ff" is an array holding a number equal to flagID; other elements are skipped.
bool FeatureFlagInClaims(const base::json::Json& claims, uint32_t flagID);

}  // namespace streamhop::router
