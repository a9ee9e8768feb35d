/*
 * Turns command-line arguments into a Config and prints usage text, both driven by one table of
 * flag definitions. parseFlags walks the arguments, splits a "name=value" form, looks the name up
 * in the table and then either sets the switch or takes a value from "=" or from the next
 * argument. Integer values go through ParseInt, which accepts base prefixes and underscores and
 * reports overflow separately from bad syntax. Usage lists the same table in its sorted order.
 */
#include "main/config.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace streamhop::main {

namespace {

enum class Kind { kText, kSwitch, kInt };

// One entry of the flag table; kind picks both how parseFlags reads the value and the type word
// Usage prints.
struct FlagDef {
  const char* name;
  Kind kind;
  const char* help;
  const char* defaultText;  // shown when not the zero value; nullptr otherwise
};

// Sorted by name, the order of the usage text.
constexpr FlagDef kFlags[] = {
    {"cache-file", Kind::kText, "Path to the cache file used for network state persistence", "\"network_cache.json\""},
    {"cache-key", Kind::kText, "Cache key used to decide whether cached network state should be reused", nullptr},
    {"disable-log-upload", Kind::kSwitch, "Disable uploading logs to cast-well API", nullptr},
    {"log-file", Kind::kText, "File to write logs to", nullptr},
    {"port", Kind::kInt, "Port to listen on", nullptr},
};

// Accepts exactly the six spellings of each truth value, so "yes" fails; out is left untouched on
// failure.
bool ParseSwitch(const std::string& s, bool& out) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue)
    if (s == t) return out = true, true;
  for (const char* f : kFalse)
    if (s == f) return out = false, true;
  return false;
}

// Letters count as digits 10 to 35 in either case; 99 for any other character, which exceeds every
// base used, so such a character is always rejected.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// A signed integer with an optional base prefix (0x, 0o, 0b, or a leading 0 for octal);
// underscores may separate digits. Returns "" or the failure's reason.
std::string ParseInt(const std::string& text, int64_t& out) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return "parse error";
  int base = 10;
  size_t start = 0;
  // A lone "0" keeps base 10; "017" takes the default branch, octal with the zero skipped, giving
  // 15, while "08" fails because 8 is not an octal digit.
  if (s.size() >= 2 && s[0] == '0') {
    switch (std::tolower(static_cast<unsigned char>(s[1]))) {
      case 'x':
        base = 16, start = 2;
        break;
      case 'o':
        base = 8, start = 2;
        break;
      case 'b':
        base = 2, start = 2;
        break;
      default:
        base = 8, start = 1;
    }
  }
  // A negative number may reach one more than int64 max in magnitude, so "-9223372036854775808"
  // fits.
  const uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  uint64_t v = 0;
  bool range = false;
  // '^' means nothing read yet, so a leading underscore is rejected, while after a prefix an
  // underscore is allowed, as in "0x_1f".
  char saw = start == 2 ? 'p' : '^';  // p: after a prefix, d: after a digit, _: after an underscore
  // For a leading-zero octal the loop still starts at 0, so that zero counts as a digit and may be
  // followed by an underscore.
  for (size_t i = start == 2 ? 2 : 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      if (saw != 'p' && saw != 'd') return "parse error";
      saw = '_';
      continue;
    }
    saw = 'd';
    if (i < start) continue;  // the leading 0 of an octal number
    int d = DigitValue(c);
    if (d >= base) return "parse error";
    // After overflow the rest is still scanned, so a later bad character reports "parse error"
    // rather than "value out of range".
    if (range) continue;
    // v * base + d exceeds limit exactly when v > (limit - d) / base, a check made without
    // overflowing; twenty nines trip it well before the end.
    if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) range = true;
    else v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // Rejects an empty body after a prefix, such as "0x", and a trailing underscore, such as "1_".
  if (saw != 'd') return "parse error";
  if (range) return "value out of range";
  // The negation is done in unsigned arithmetic, so a magnitude of 2^63 becomes int64's minimum
  // without signed overflow.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return "";
}

// Linear search over the table; nullptr for an unknown name.
const FlagDef* Find(const std::string& name) {
  for (const auto& f : kFlags)
    if (name == f.name) return &f;
  return nullptr;
}

}  // namespace

FlagResult parseFlags(const std::vector<std::string>& args) {
  FlagResult res;
  Config& cfg = res.config;
  // Returns a copy of res marked as an error, so each failing branch can just return fail(...).
  auto fail = [&](std::string msg) {
    res.outcome = FlagResult::kError;
    res.error = std::move(msg);
    return res;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" or any argument not starting with '-' ends the flags, and every argument after it
    // is ignored.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) break;  // "--" ends the flags
    }
    std::string name = s.substr(minuses);
    // Rejects three leading minuses, as in "---port", and an empty name, as in "-=1".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    // The value is everything after the first '='; "-log-file=" gives an empty value that still
    // counts as given.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const FlagDef* f = Find(name);
    if (!f) {
      // Help is only recognised when no defined flag has that name, and any "=value" on it is
      // ignored.
      if (name == "help" || name == "h") {
        res.outcome = FlagResult::kHelp;
        return res;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // The table's only switch is disable-log-upload; a switch never takes the next argument, so
    // "-disable-log-upload false" leaves "false" as a non-flag that ends parsing.
    if (f->kind == Kind::kSwitch) {
      bool b = true;
      if (hasValue && !ParseSwitch(value, b))
        return fail("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      cfg.DisableLogUpload = b;
      continue;
    }
    if (!hasValue) {
      // The next argument is taken even if it looks like a flag, so "-log-file -port" sets the log
      // file to "-port".
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[i++];
    }
    if (f->kind == Kind::kInt) {
      int64_t n = 0;
      if (auto why = ParseInt(value, n); !why.empty())
        return fail("invalid value \"" + value + "\" for flag -" + name + ": " + why);
      // Any int64 is stored with no port range check here; a repeated flag overwrites the earlier
      // value.
      cfg.RequestedPort = n;
    } else if (name == "log-file") {
      cfg.LogFile = value;
    } else if (name == "cache-key") {
      cfg.CacheKey = value;
    } else {
      // cache-file is the only text flag left, so it takes the final branch.
      cfg.CacheFilePath = value;
    }
  }
  return res;
}

// Follows the table order; a default is printed only for entries whose defaultText is set.
std::string Usage(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& f : kFlags) {
    out += "  -";
    out += f.name;
    if (f.kind == Kind::kText) out += " string";
    if (f.kind == Kind::kInt) out += " int";
    out += "\n    \t";
    out += f.help;
    if (f.defaultText) out += std::string(" (default ") + f.defaultText + ")";
    out += "\n";
  }
  return out;
}

}  // namespace streamhop::main
