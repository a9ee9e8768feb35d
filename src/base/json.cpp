#include "base/json.h"

#include <cctype>
#include <sstream>

namespace streamhop::base::json {

std::string Dump(const Json& j) {
  try {
    return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  } catch (const std::exception& e) {
    return "null";
  }
}

namespace {
// The parser recurses per nesting level; refuse depths that could exhaust the stack.
constexpr int kMaxDepth = 512;
bool TooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}
}  // namespace

Result<Json> Parse(std::string_view text) {
  if (TooDeep(text)) return Fail("invalid JSON: nesting too deep");
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what());
  }
}

Result<Json> ParseFirst(std::string_view text) {
  // A SAX-free way to take the first value: parse from a stream, which stops after one value.
  if (TooDeep(text)) return Fail("invalid JSON: nesting too deep");
  try {
    std::string s(text);
    std::istringstream in(s);
    Json j;
    in >> j;
    return j;
  } catch (const std::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what());
  }
}

Result<Json> Number(double v) {
  if (std::isnan(v) || std::isinf(v)) return Fail("json: unsupported value: " + std::to_string(v));
  if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0) {
    if (v == 0 && std::signbit(v)) return Json(0);
    return Json(static_cast<int64_t>(v));
  }
  return Json(v);
}

const Json* Find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    const std::string& k = i.key();
    if (k.size() != key.size()) continue;
    bool eq = true;
    for (size_t n = 0; n < k.size(); ++n) {
      if (std::tolower(static_cast<unsigned char>(k[n])) != std::tolower(static_cast<unsigned char>(key[n]))) {
        eq = false;
        break;
      }
    }
    if (eq) return &i.value();
  }
  return nullptr;
}

}  // namespace streamhop::base::json
