// Wall-clock time with a zero value, RFC 3339 text forms and Go-style duration text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace streamhop::base {

class Time {
 public:
  Time() = default;  // the zero time, written "0001-01-01T00:00:00Z"
  static Time Now();
  static Time FromUnixNanos(int64_t ns);
  static Time FromSystem(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return zero_; }
  int64_t UnixNanos() const { return ns_; }
  int64_t UnixMillis() const { return ns_ / 1000000; }
  std::chrono::system_clock::time_point ToSystem() const;

  // RFC 3339 in UTC with as many fractional digits as needed (none when whole seconds).
  std::string RFC3339Nano() const;
  // RFC 3339 with whole seconds and the local zone offset ("Z" for UTC).
  std::string RFC3339Local() const;
  // RFC 3339 with milliseconds and the local zone offset (text log lines).
  std::string RFC3339LocalMillis() const;
  static Result<Time> ParseRFC3339(std::string_view text);

  bool operator==(const Time& o) const { return zero_ == o.zero_ && ns_ == o.ns_; }
  bool operator<(const Time& o) const;
  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& o) const { return std::chrono::nanoseconds(ns_ - o.ns_); }

 private:
  bool zero_ = true;
  int64_t ns_ = 0;
};

// Go-style duration text: "0s", "250ms", "1.5s", "1m30s", "1h0m0s", "1.5µs".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace streamhop::base
