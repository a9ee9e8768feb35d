/*
 * Turns log records into LogEntry values and hands them to an uploader. BuildEntry copies the
 * message, level name and local RFC 3339 time. It then stores the handler's own attributes and
 * after them the record's into Fields through addAttrToFields, so a later key overwrites an
 * earlier one, and a "pid" field also sets PID. Handle drops records below the handler's level.
 * WithAttrs returns a new handler with the same uploader and level and a longer attribute list.
 */
#include "logging/api_handler.h"

#include <charconv>
#include <cmath>
#include <type_traits>

namespace streamhop::logging {

using base::json::Json;
using base::log::Attr;
using base::log::HandlerPtr;
using base::log::Record;

// The fixed keys are written first and the fields are copied over them, so a field named "Message"
// or "Level" replaces the fixed value in the row but not in the entry.
Json LogEntry::Row() const {
  Json row = Json::object();
  row["Message"] = Message;
  row["Level"] = Level;
  row["Timestamp"] = Timestamp;
  row["PID"] = PID;
  row["Source"] = Source;
  for (const auto& [k, v] : Fields.items()) row[k] = v;
  return row;
}

void addAttrToFields(Json& fields, const Attr& attr) {
  Json stored = std::visit(
      [&](const auto& x) -> Json {
        using T = std::decay_t<decltype(x)>;
        // Flags and integers pass through unchanged, including the full uint64 range.
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          return x;
        } else if constexpr (std::is_same_v<T, double>) {
          // A non-finite number cannot travel in JSON; its text keeps the rest of the batch valid.
          if (auto j = base::json::Number(x)) return *j;
          return attr.value.Text();
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          return base::FormatDuration(x);
        } else if constexpr (std::is_same_v<T, base::Time>) {
          return x.RFC3339Local();
        } else {
          // Strings, errors, groups and JSON values all use their Text form, e.g. a group becomes
          // "[a=1 b=two]" and a JSON array "[1,2]".
          return attr.value.Text();
        }
      },
      attr.value.v);
  // Assigning by key replaces any earlier value under that key, which is how record attributes
  // override the handler's.
  fields[attr.key] = std::move(stored);
}

namespace {

// A decimal integer with an optional sign, nothing else.
bool ParseDecimal(const std::string& s, int64_t& out) {
  std::string_view sv = s;
  bool neg = false;
  // The sign is taken off first because from_chars into an unsigned type accepts no sign.
  if (!sv.empty() && (sv.front() == '+' || sv.front() == '-')) {
    neg = sv.front() == '-';
    sv.remove_prefix(1);
  }
  if (sv.empty()) return false;
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), mag);
  // Everything after the sign must be digits; for "12x" p stops at the 'x', and a value past
  // uint64 gives an error code.
  if (ec != std::errc() || p != sv.data() + sv.size()) return false;
  if (neg) {
    if (mag > uint64_t(INT64_MAX) + 1) return false;
    // The magnitude of INT64_MIN is INT64_MAX + 1, which cannot be negated as an int64, so it is
    // mapped directly.
    out = mag == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
  } else {
    if (mag > uint64_t(INT64_MAX)) return false;
    out = static_cast<int64_t>(mag);
  }
  return true;
}

int64_t PIDFrom(const Json& v) {
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    // Truncates toward zero (4713.9 gives 4713, -2.7 gives -2) and casts only inside ±9.2e18, just
    // under the int64 limits; anything else, including NaN, gives 0.
    if (d >= -9.2e18 && d <= 9.2e18) return static_cast<int64_t>(d);
    return 0;
  }
  if (v.is_string()) {
    int64_t n = 0;
    // Only plain decimal text counts, so "abc", "12x" and a duration stored as "1s" all give 0.
    if (ParseDecimal(v.get<std::string>(), n)) return n;
  }
  return 0;
}

}  // namespace

LogEntry APILogHandler::BuildEntry(const Record& r) const {
  LogEntry e;
  e.Message = r.message;
  e.Level = base::log::LevelName(r.level);
  e.Timestamp = r.time.RFC3339Local();
  // Handler attributes come first and record attributes second, so the record wins on a shared
  // key.
  for (const auto& a : attrs_) addAttrToFields(e.Fields, a);
  for (const auto& a : r.attrs) addAttrToFields(e.Fields, a);
  // PID is read from the stored field, so it sees the last "pid" value in its converted form.
  if (auto it = e.Fields.find("pid"); it != e.Fields.end()) e.PID = PIDFrom(*it);
  return e;
}

base::Status APILogHandler::Handle(const Record& r) {
  // Handle repeats the Enabled test, so a direct call with a lower level queues nothing and still
  // succeeds.
  if (r.level < level_) return {};
  return uploader_->AddLog(BuildEntry(r));
}

HandlerPtr APILogHandler::WithAttrs(const std::vector<Attr>& attrs) const {
  // The child copies the parent's list and appends to the copy, so the parent's attributes stay
  // unchanged.
  auto h = std::make_shared<APILogHandler>(uploader_, level_);
  h->attrs_ = attrs_;
  h->attrs_.insert(h->attrs_.end(), attrs.begin(), attrs.end());
  return h;
}

std::shared_ptr<APILogHandler> NewAPILogHandler(std::shared_ptr<LogUploaderInterface> uploader, int level) {
  return std::make_shared<APILogHandler>(std::move(uploader), level);
}

}  // namespace streamhop::logging
