/*
 * Turns metric records and peer-connection statistics into uplink JSON messages, and recognises
 * time-series messages among outgoing text. FormatDesktopClientStats cuts the records into chunks
 * of maxRecordsPerMessage and groups each chunk by metric name. It writes that JSON by hand, so
 * dimensions come out in sorted key order. FormatWebRtcStats builds its message as a Json object
 * instead. InterfaceEvent makes one record that the time-series path later formats.
 */
#include "metrics/records.h"

#include <unordered_map>

namespace streamhop::metrics {

using base::json::Json;

base::Result<std::vector<std::string>> FormatDesktopClientStats(const std::vector<Record>& records,
                                                                const SessionMetadata& meta) {
  auto str = [](const std::string& s) { return base::json::Dump(Json(s)); };
  std::vector<std::string> out;
  // 250 records give three messages of 100, 100 and 50 records; an empty vector gives no messages
  // at all.
  for (size_t start = 0; start < records.size(); start += maxRecordsPerMessage) {
    size_t end = std::min(records.size(), start + maxRecordsPerMessage);
    // Per metric name, in order of first appearance: the encoded records.
    std::vector<std::pair<std::string, std::string>> metrics;
    std::unordered_map<std::string, size_t> pos;
    for (size_t i = start; i < end; ++i) {
      const Record& r = records[i];
      // pos is rebuilt for each chunk, so a repeated name maps to its first index. Records A, B, A
      // give Metrics [A: r1, r3], [B: r2]. A name that spans two chunks appears in both messages.
      auto [it, added] = pos.emplace(r.Name, metrics.size());
      if (added) metrics.emplace_back(r.Name, "");
      // Dimensions with an empty key or value are dropped. A set SessionId overrides any SessionId
      // dimension the record carries.
      Dimensions dims;
      for (const auto& [k, v] : r.Dims)
        if (!k.empty() && !v.empty()) dims[k] = v;
      if (!meta.SessionId.empty()) dims["SessionId"] = meta.SessionId;
      auto value = base::json::FormatNumber(r.Value);
      // A NaN or infinite value fails the whole call and discards the messages already built.
      if (!value) return std::unexpected(value.error());
      std::string rec =
          "{\"Value\":" + *value + ",\"TimestampMs\":" + std::to_string(r.At.UnixMillis()) + ",\"Dimensions\":{";
      bool first = true;
      for (const auto& [k, v] : dims) {  // sorted keys
        if (!first) rec += ",";
        first = false;
        rec += str(k) + ":" + str(v);
      }
      rec += "}}";
      std::string& list = metrics[it->second].second;
      if (!list.empty()) list += ",";
      list += rec;
    }
    std::string msg = "{\"action\":\"sendmessage\",\"Type\":" + std::to_string(desktopClientStatsType) +
                      ",\"EventId\":" + str(meta.EventId) + ",\"UserId\":" + str(meta.UserId) +
                      ",\"TeamId\":" + str(meta.TeamId) + ",\"Metrics\":[";
    for (size_t m = 0; m < metrics.size(); ++m) {
      if (m) msg += ",";
      msg += "{\"Name\":" + str(metrics[m].first) + ",\"Records\":[" + metrics[m].second + "]}";
    }
    msg += "]}";
    out.push_back(std::move(msg));
  }
  return out;
}

base::Result<std::string> FormatWebRtcStats(const std::string& pcName, const Json& stats, const SessionMetadata& meta) {
  // The report travels as a JSON string: this array is encoded and stored as text in WebrtcStats.
  // It is stamped with the time of formatting, not the time of the report.
  Json list = Json::array({"getstats", pcName, stats, base::Time::Now().UnixMillis()});
  auto text = base::json::Encode(list);
  if (!text) return std::unexpected(text.error());
  Json msg = Json::object();
  msg["action"] = "sendmessage";
  msg["Type"] = webRtcStatsType;
  msg["WebrtcStats"] = std::move(*text);
  msg["WebrtcStatsOrigin"] = 2;
  msg["SessionId"] = meta.SessionId;
  msg["EventId"] = meta.EventId;
  msg["TeamId"] = meta.TeamId;
  msg["UserId"] = meta.UserId;
  msg["OrganisationId"] = meta.OrganisationId;
  msg["SessionType"] = meta.SessionType;
  return base::json::Encode(msg);
}

namespace {
struct typeOnly {
  int Type = 0;
  template <class V>
  void VisitFields(V& v) {
    v("Type", Type);
  }
};
}  // namespace

bool isDesktopClientStats(std::string_view msg) {
  auto j = base::json::Parse(msg);
  if (!j || !j->is_object()) return false;
  typeOnly t;
  // Type starts at 0, so a message that sets no Type cannot match.
  if (!base::json::FromJson(*j, t)) return false;
  return t.Type == desktopClientStatsType;
}

Record InterfaceEvent(const network::Interface& iface, bool enabled) {
  // Any status other than connected, unknown included, gives Value 0 and "disconnected".
  bool connected = iface.Status == network::InterfaceStatusConnected;
  Record r;
  r.Name = ShpInterfaceEvent;
  r.At = base::Time::Now();
  r.Value = connected ? 1 : 0;
  r.Dims = {{"Path", iface.ID},
            {"PathType", iface.Type},
            {"Status", connected ? "connected" : "disconnected"},
            {"Enabled", enabled ? "true" : "false"}};
  return r;
}

}  // namespace streamhop::metrics
