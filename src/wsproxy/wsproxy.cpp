/*
 * Prepares the client-facing side of the offsets relay. Stamper parses each client message and,
 * when it lacks a usable number, adds the next value of one atomic counter and re-encodes the
 * object. Deduper keeps a ring of recent numbers per scope, all behind one mutex. Forwarder binds
 * one client socket at a time to the two shared queues, and a newer attach ends the older one.
 * ProxiedWsURL rewrites a base URL into the wss address handed to the client.
 */
#include "wsproxy/wsproxy.h"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/json.h"
#include "base/url.h"

namespace streamhop::wsproxy {

using base::json::Json;

namespace {

// Re-encodes as a generic JSON writer would: object keys sorted, every number through a double.
base::Status Encode(const Json& j, std::string& out) {
  // Numbers pass through a double, so 1.0 becomes 1 and 2.50 becomes 2.5. Strings, booleans and
  // null go through Dump as they are.
  switch (j.type()) {
    case Json::value_t::object: {
      std::vector<std::pair<std::string, const Json*>> items;
      for (auto it = j.begin(); it != j.end(); ++it) items.emplace_back(it.key(), &it.value());
      // The sort is stable, so equal keys keep their iteration order and the skip below keeps the
      // last of each run.
      std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      // A repeated key keeps its last value.
      out += '{';
      bool first = true;
      for (size_t i = 0; i < items.size(); ++i) {
        // An entry whose next neighbour has the same key is skipped, so only the last of a run is
        // written.
        if (i + 1 < items.size() && items[i + 1].first == items[i].first) continue;
        if (!first) out += ',';
        first = false;
        out += base::json::Dump(Json(items[i].first));
        out += ':';
        if (auto st = Encode(*items[i].second, out); !st) return st;
      }
      out += '}';
      return {};
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ',';
        first = false;
        if (auto st = Encode(e, out); !st) return st;
      }
      out += ']';
      return {};
    }
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
      // A number that FormatNumber refuses fails the whole encoding.
      auto n = base::json::FormatNumber(j.get<double>());
      if (!n) return std::unexpected(n.error());
      out += *n;
      return {};
    }
    default:
      out += base::json::Dump(j);
      return {};
  }
}

}  // namespace

std::string Stamper::Stamp(const std::string& msg) {
  auto j = base::json::Parse(msg);
  // Anything that is not a JSON object passes through byte for byte.
  if (!j || !j->is_object()) return msg;
  auto it = j->find("SequenceNumber");
  // Only an exactly spelt, numeric SequenceNumber other than -1 counts as present. A string "7" is
  // replaced, and a key such as "sequencenumber" gets a SequenceNumber beside it. For example,
  // {"SequenceNumber":7} stays as it is and the counter does not move.
  if (it != j->end() && it->is_number() && it->get<double>() != -1) return msg;
  // The counter starts at 0, so the first stamped message gets 1. fetch_add gives concurrent
  // stamps distinct numbers.
  int64_t n = seq_.fetch_add(1) + 1;
  (*j)["SequenceNumber"] = n;
  std::string out;
  // On a failed encode the original bytes go out, and the number already drawn is not reused.
  if (!Encode(*j, out)) return msg;
  return out;
}

namespace {
// The shape FromJson reads. The field is optional, so a missing key leaves it empty.
struct sequenced {
  std::optional<int64_t> SequenceNumber;
  template <class V>
  void VisitFields(V& v) {
    v("SequenceNumber", SequenceNumber);
  }
};
}  // namespace

bool Deduper::IsDuplicate(const std::string& scope, std::string_view msg) {
  auto j = base::json::Parse(msg);
  if (!j || !j->is_object()) return false;
  sequenced s;
  if (!base::json::FromJson(*j, s)) return false;
  // -1 is also the value of an empty ring slot, so refusing it here keeps empty slots from ever
  // matching.
  if (!s.SequenceNumber || *s.SequenceNumber == -1) return false;
  base::LockGuard g(mu_);
  // operator[] creates a ring of 256 slots set to -1 the first time a scope appears. Scopes are
  // never removed.
  seenRing& ring = seen_[scope];
  if (std::find(ring.seen.begin(), ring.seen.end(), *s.SequenceNumber) != ring.seen.end()) return true;
  // A new number overwrites the oldest slot. Duplicates are never written, so the ring holds
  // distinct numbers and the 257th distinct number evicts the first.
  ring.seen[ring.idx] = *s.SequenceNumber;
  ring.idx = (ring.idx + 1) % dedupeBufferSize;
  return false;
}

std::shared_ptr<Forwarder> NewForwarder(const base::ContextPtr& ctx, websocket::QueuePtr toClient,
                                        websocket::QueuePtr fromClient) {
  std::shared_ptr<Forwarder> f(new Forwarder());
  // A null ctx falls back to Background. Cancel cancels this child context, which every attached
  // Conn is created with.
  auto [c, cancel] = base::WithCancel(ctx ? ctx : base::Background());
  f->ctx_ = c;
  f->cancel_ = cancel;
  f->toClient_ = std::move(toClient);
  f->fromClient_ = std::move(fromClient);
  return f;
}

base::Status Forwarder::AttachClient(std::shared_ptr<websocket::WSConn> conn) {
  std::shared_ptr<websocket::Conn> c;
  {
    // Held while the previous client winds down, so attaches never overlap.
    base::LockGuard g(mu_);
    // The previous client's status is dropped here; its own AttachClient call returns it.
    if (client_) {
      client_->Cancel();
      (void)client_->Wait();
    }
    c = websocket::NewConn(ctx_, std::move(conn), toClient_, fromClient_);
    client_ = c;
  }
  // The wait runs outside the lock, so a newer attach can take mu_ and replace this client.
  base::Status st = c->Wait();
  {
    base::LockGuard g(mu_);
    // client_ is cleared only if no newer attach has installed another client meanwhile.
    if (client_ == c) client_.reset();
  }
  return st;
}

void Forwarder::SendDropOldest(std::string msg) {
  // Without a toClient queue the message is dropped.
  if (toClient_) websocket::SendDropOldest(*toClient_, std::move(msg));
}

void Forwarder::Cancel() { cancel_(); }

std::shared_ptr<websocket::Dialer> InterfaceDialer(const std::string& localIP, websocket::DialerOptions options) {
  // Overrides any LocalAddress already set in options.
  options.LocalAddress = localIP;
  return websocket::NewDialer(std::move(options));
}

base::Result<std::string> ProxiedWsURL(const std::string& baseURL, const std::vector<std::string>& pathSegments) {
  auto parsed = boost::urls::parse_uri_reference(baseURL);
  if (!parsed) return base::Fail("invalid base URL " + baseURL + ": " + parsed.error().message());
  boost::urls::url u(*parsed);
  // Only the scheme is forced; host and port stay as given.
  u.set_scheme("wss");
  std::vector<std::string> parts;
  // Normalises like path resolution: empty segments and "." vanish, and ".." drops the previous
  // segment (nothing at the root). escaped tells whether seg is already percent-encoded.
  auto push = [&parts](std::string_view seg, bool escaped) -> base::Status {
    if (seg.empty()) return {};
    if (seg == ".") return {};
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      return {};
    }
    parts.push_back(escaped ? std::string(seg) : base::url::PathEscape(seg));
    return {};
  };
  std::string basePath(u.encoded_path());
  size_t start = 0;
  // The <= visits the piece after the final slash too. For example, "/base//x/" yields "", "base",
  // "", "x", "" and leaves base and x.
  while (start <= basePath.size()) {
    size_t slash = basePath.find('/', start);
    if (slash == std::string::npos) slash = basePath.size();
    (void)push(std::string_view(basePath).substr(start, slash - start), true);
    start = slash + 1;
  }
  for (const auto& seg : pathSegments) {
    // Caller segments are refused rather than normalised. Any other content, slashes included, is
    // escaped into one segment, so "a/../../admin" becomes a%2F..%2F..%2Fadmin.
    if (seg.empty() || seg == "." || seg == "..")
      return base::Fail("invalid path segment \"" + seg + "\" for the proxied URL");
    (void)push(seg, false);
  }
  std::string path = "/";
  for (size_t i = 0; i < parts.size(); ++i) path += (i ? "/" : "") + parts[i];
  u.set_encoded_path(path);
  // Replaces any query the base URL had, such as "?a=b".
  u.set_encoded_query("proxy=shp");
  return std::string(u.buffer());
}

}  // namespace streamhop::wsproxy
