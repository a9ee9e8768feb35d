// Percent-escaping as backend URLs need it: ids as one path segment, values as query components.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace streamhop::base::url {

// Escapes s so it can sit inside one path segment ("/" and "?" are escaped).
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);
// Escapes s as a query component (space as "+").
std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);

// A parsed query: name → values in order of appearance.
using Values = std::map<std::string, std::vector<std::string>>;
Values ParseQuery(std::string_view raw);
// Encodes values sorted by key, as a query string without "?".
std::string EncodeQuery(const Values& v);

// Drops every trailing "/".
std::string TrimTrailingSlashes(std::string_view s);

}  // namespace streamhop::base::url
