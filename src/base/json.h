// JSON records: fields in declaration order, exact-then-case-insensitive keys on reading,
// unknown keys ignored, strict types, null vs absent, left-out-when-empty fields, shortest
// number forms, NaN/infinity refused, invalid UTF-8 replaced.
//
// A record declares its fields once:
//   struct Foo {
//     std::string Name;
//     std::optional<std::vector<int>> Ids;  // absent: written null
//     template <class V> void VisitFields(V& v) { v("Name", Name); v("ids", Ids, json::kOmitEmpty); }
//   };
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"

namespace streamhop::base::json {

using Json = nlohmann::ordered_json;

enum FieldFlags : unsigned { kNone = 0, kOmitEmpty = 1 };

// The one JSON writer for what the service sends, serves and stores: compact, invalid UTF-8
// replaced, numbers as FormatNumber writes them. NaN and infinity are refused.
Result<std::string> Encode(const Json& j);
// As Encode, for text that must come out whatever it holds (log lines): NaN and infinity are
// written as null. Never throws.
std::string Dump(const Json& j);
// Arrays and objects nested deeper than this are refused before parsing: the parser, and the
// library's copies and writes after it, recurse per level, so a deep text would exhaust the stack.
inline constexpr int kMaxDepth = 256;
// Fails when text nests arrays and objects deeper than maxDepth (strings are skipped).
Status CheckDepth(std::string_view text, int maxDepth = kMaxDepth);

// Parses one JSON value; trailing text after it is an error.
Result<Json> Parse(std::string_view text);
// Parses the first JSON value and ignores what follows (request bodies).
Result<Json> ParseFirst(std::string_view text);

// A double in its shortest form: integral values below 2^53 become integers (1 not 1.0).
Result<Json> Number(double v);
// The shortest decimal text that reads back as the same double: no fraction on a whole number
// (1, not 1.0), exponent form below 1e-6 and from 1e21 on (1e-7, 1e+21). NaN and infinity fail.
Result<std::string> FormatNumber(double v);

// Looks up key exactly, else the first key equal but for letter case; nullptr when absent.
const Json* Find(const Json& obj, std::string_view key);

template <class T>
struct Codec;  // specialised per type below

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

struct WriteVisitor;
struct ReadVisitor;

template <class T>
concept HasVisit = requires(T& t, WriteVisitor& w) { t.VisitFields(w); };
}  // namespace detail

template <class T>
Result<Json> ToJson(const T& v);
template <class T>
Status FromJson(const Json& j, T& out);
// True when the value counts as empty for kOmitEmpty.
template <class T>
bool IsEmpty(const T& v);

namespace detail {

struct WriteVisitor {
  Json* obj;
  std::optional<Error> err;
  template <class T>
  void operator()(const char* key, const T& field, unsigned flags = kNone) {
    if (err) return;
    if ((flags & kOmitEmpty) && IsEmpty(field)) return;
    auto r = ToJson(field);
    if (!r) {
      err = Wrap(std::string("json: field ") + key, r.error());
      return;
    }
    (*obj)[key] = std::move(*r);
  }
};

struct ReadVisitor {
  const Json* obj;
  std::optional<Error> err;
  template <class T>
  void operator()(const char* key, T& field, unsigned = kNone) {
    if (err) return;
    const Json* v = Find(*obj, key);
    if (!v) return;
    auto st = FromJson(*v, field);
    if (!st) err = Wrap(std::string("json: field ") + key, st.error());
  }
};

}  // namespace detail

// ---- codecs ----

template <>
struct Codec<std::string> {
  static Result<Json> To(const std::string& v) { return Json(v); }
  static Status From(const Json& j, std::string& out) {
    if (!j.is_string()) return Fail("json: cannot read " + std::string(j.type_name()) + " into text");
    out = j.get<std::string>();
    return {};
  }
};

template <>
struct Codec<bool> {
  static Result<Json> To(bool v) { return Json(v); }
  static Status From(const Json& j, bool& out) {
    if (!j.is_boolean()) return Fail("json: cannot read " + std::string(j.type_name()) + " into flag");
    out = j.get<bool>();
    return {};
  }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
  static Result<Json> To(T v) { return Json(v); }
  static Status From(const Json& j, T& out) {
    if (j.is_number_unsigned()) {
      uint64_t u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return Fail("json: number out of range");
      out = static_cast<T>(u);
      return {};
    }
    if (j.is_number_integer()) {
      int64_t s = j.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (s < 0) return Fail("json: number out of range");
        if (static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
          return Fail("json: number out of range");
      } else {
        if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            s > static_cast<int64_t>(std::numeric_limits<T>::max()))
          return Fail("json: number out of range");
      }
      out = static_cast<T>(s);
      return {};
    }
    return Fail("json: cannot read " + std::string(j.is_number() ? "number " + j.dump() : j.type_name()) +
                " into integer");
  }
};

template <class T>
  requires std::is_floating_point_v<T>
struct Codec<T> {
  static Result<Json> To(T v) { return Number(static_cast<double>(v)); }
  static Status From(const Json& j, T& out) {
    if (!j.is_number()) return Fail("json: cannot read " + std::string(j.type_name()) + " into number");
    out = static_cast<T>(j.get<double>());
    return {};
  }
};

template <>
struct Codec<Json> {
  static Result<Json> To(const Json& v) { return v; }
  static Status From(const Json& j, Json& out) {
    out = j;
    return {};
  }
};

template <>
struct Codec<Time> {
  static Result<Json> To(const Time& v) { return Json(v.RFC3339Nano()); }
  static Status From(const Json& j, Time& out) {
    if (!j.is_string()) return Fail("json: cannot read " + std::string(j.type_name()) + " into time");
    auto t = Time::ParseRFC3339(j.get<std::string>());
    // Not the time parser's message: it quotes the text, which came from outside.
    if (!t) return Fail("json: cannot read text into time: not an RFC 3339 time");
    out = *t;
    return {};
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static Result<Json> To(const std::optional<T>& v) {
    if (!v) return Json(nullptr);
    return ToJson(*v);
  }
  static Status From(const Json& j, std::optional<T>& out) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    T v{};
    if (out) v = *out;
    auto st = FromJson(j, v);
    if (!st) return st;
    out = std::move(v);
    return {};
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Result<Json> To(const std::vector<T>& v) {
    Json arr = Json::array();
    for (const auto& e : v) {
      auto r = ToJson(e);
      if (!r) return r;
      arr.push_back(std::move(*r));
    }
    return arr;
  }
  static Status From(const Json& j, std::vector<T>& out) {
    if (!j.is_array()) return Fail("json: cannot read " + std::string(j.type_name()) + " into list");
    std::vector<T> res;
    res.reserve(j.size());
    for (const auto& e : j) {
      T v{};
      auto st = FromJson(e, v);
      if (!st) return st;
      res.push_back(std::move(v));
    }
    out = std::move(res);
    return {};
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static Result<Json> To(const std::map<std::string, T>& v) {
    Json obj = Json::object();
    for (const auto& [k, e] : v) {
      auto r = ToJson(e);
      if (!r) return r;
      obj[k] = std::move(*r);
    }
    return obj;
  }
  static Status From(const Json& j, std::map<std::string, T>& out) {
    if (!j.is_object()) return Fail("json: cannot read " + std::string(j.type_name()) + " into map");
    for (auto it = j.begin(); it != j.end(); ++it) {
      T v{};
      auto st = FromJson(it.value(), v);
      if (!st) return st;
      out[it.key()] = std::move(v);
    }
    return {};
  }
};

template <class T>
Result<Json> ToJson(const T& v) {
  if constexpr (detail::HasVisit<T>) {
    Json obj = Json::object();
    detail::WriteVisitor w{&obj, std::nullopt};
    const_cast<T&>(v).VisitFields(w);
    if (w.err) return std::unexpected(*w.err);
    return obj;
  } else {
    return Codec<T>::To(v);
  }
}

// JSON null leaves a non-optional value as it was.
template <class T>
Status FromJson(const Json& j, T& out) {
  if constexpr (!detail::IsOptional<T>::value && !std::is_same_v<T, Json>) {
    if (j.is_null()) return {};
  }
  if constexpr (detail::HasVisit<T>) {
    if (!j.is_object()) return Fail("json: cannot read " + std::string(j.type_name()) + " into record");
    detail::ReadVisitor r{&j, std::nullopt};
    out.VisitFields(r);
    if (r.err) return std::unexpected(*r.err);
    return {};
  } else {
    return Codec<T>::From(j, out);
  }
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (detail::IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, Json>) {
    // Before the empty() case, which Json has too: {} and [] are values, not absent.
    return v.is_null();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

// Text ↔ record helpers.
template <class T>
Result<std::string> Marshal(const T& v) {
  auto j = ToJson(v);
  if (!j) return std::unexpected(j.error());
  return Encode(*j);
}

template <class T>
Result<T> Unmarshal(std::string_view text) {
  auto j = Parse(text);
  if (!j) return std::unexpected(j.error());
  T out{};
  auto st = FromJson(*j, out);
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace streamhop::base::json
