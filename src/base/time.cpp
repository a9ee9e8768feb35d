/*
 * Converts between Time values (a zero flag plus nanoseconds since the Unix epoch) and RFC 3339
 * text, and formats durations. The text forms split the nanoseconds into floored whole seconds and
 * a non-negative fraction, turn the seconds into a civil date by day arithmetic, and append an
 * offset from the C library's local time. Parsing reads fixed positions of the text and reverses
 * the same day arithmetic, mapping the zero instant back to the zero Time.
 */
#include "base/time.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace streamhop::base {

namespace {
constexpr int64_t kNsPerSec = 1000000000;

// Days from civil date (proleptic Gregorian), valid far beyond our range.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts January and February as the end of the previous year, so a leap day falls last in the
  // shifted year; January 2000 is handled as year 1999.
  y -= m <= 2;
  // Floors toward negative infinity for years before 0, so each era is a whole 400-year cycle of
  // 146097 days.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The subtraction makes 1970-01-01 day 0: that date gives era 4, doe 135080, and 4*146097+135080
  // is exactly 719468.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Exact inverse of DaysFromCivil: shifts day 0 back to the March-based origin before splitting
  // into eras.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
}

// Rounds toward negative infinity, unlike plain division: FloorDiv(-1, 86400) is -1, so one second
// before the epoch falls on the previous day.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string FormatCivil(int64_t secs, int64_t frac_ns, int frac_digits_mode, int offset_secs) {
  // frac_digits_mode: -1 trimmed nanos, 0 none, 3 millis
  int64_t local = secs + offset_secs;
  int64_t days = FloorDiv(local, 86400);
  // Floored days keep rem in 0..86399 even for negative local seconds.
  int64_t rem = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                static_cast<long long>(rem / 3600), static_cast<long long>(rem % 3600 / 60),
                static_cast<long long>(rem % 60));
  std::string out = buf;
  if (frac_digits_mode == 3) {
    // Truncates rather than rounds: 999999999 ns prints ".999".
    std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(frac_ns / 1000000));
    out += buf;
  } else if (frac_digits_mode == -1 && frac_ns != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac_ns));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (offset_secs == 0) {
    out += "Z";
  } else {
    int off = offset_secs < 0 ? -offset_secs : offset_secs;
    // An offset of -19800 seconds prints as "-05:30".
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_secs < 0 ? '-' : '+', off / 3600, off % 3600 / 60);
    out += buf;
  }
  return out;
}

int LocalOffset(int64_t secs) {
  time_t t = static_cast<time_t>(secs);
  struct tm tmv;
  // tm_gmtoff is the offset in force at that instant, so daylight saving is applied per time, not
  // per process.
  localtime_r(&t, &tmv);
  return static_cast<int>(tmv.tm_gmtoff);
}

// Seconds of the zero time (0001-01-01T00:00:00Z) relative to the Unix epoch.
const int64_t kZeroSecs = DaysFromCivil(1, 1, 1) * 86400;
}  // namespace

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

Time Time::FromUnixNanos(int64_t ns) {
  Time t;
  t.zero_ = false;
  t.ns_ = ns;
  return t;
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  return FromUnixNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

std::chrono::system_clock::time_point Time::ToSystem() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns_)));
}

bool Time::operator<(const Time& o) const {
  // A zero time sorts before every non-zero one, even one with negative nanoseconds.
  if (zero_ != o.zero_) return zero_;
  return ns_ < o.ns_;
}

Time Time::Add(std::chrono::nanoseconds d) const { return FromUnixNanos((zero_ ? 0 : ns_) + d.count()); }

std::string Time::RFC3339Nano() const {
  if (zero_) return "0001-01-01T00:00:00Z";
  // With floored seconds the fraction stays in 0..999999999: ns_ of -1 gives secs -1 and a
  // fraction of 999999999.
  int64_t secs = FloorDiv(ns_, kNsPerSec);
  return FormatCivil(secs, ns_ - secs * kNsPerSec, -1, 0);
}

std::string Time::RFC3339Local() const {
  if (zero_) return "0001-01-01T00:00:00Z";
  int64_t secs = FloorDiv(ns_, kNsPerSec);
  return FormatCivil(secs, 0, 0, LocalOffset(secs));
}

std::string Time::RFC3339LocalMillis() const {
  if (zero_) return "0001-01-01T00:00:00.000Z";
  int64_t secs = FloorDiv(ns_, kNsPerSec);
  return FormatCivil(secs, ns_ - secs * kNsPerSec, 3, LocalOffset(secs));
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail("parsing time \"" + std::string(s) + "\": invalid RFC 3339 time"); };
  auto digits = [&](size_t pos, size_t n, int64_t& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int64_t y, mo, d, h, mi, se;
  // digits checks its own bounds, so the first call is safe on short text; the length check then
  // guards the direct indexing up to s[16].
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' ||
      !digits(17, 2, se))
    return bad();
  // A seconds value of 60 is accepted and simply adds its seconds, rolling into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first fractional digit is worth 1e8 ns; digits past the ninth are read but dropped, so
    // ".1234567891" keeps 123456789.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) frac += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    // The offset must be exactly "+HH:MM" or "-HH:MM"; the length test keeps s[pos+3] inside the
    // text.
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om)) return bad();
    // "-05:30" gives -19800, which is subtracted below to reach UTC.
    offset = static_cast<int>(oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t secs =
      DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se - offset;
  // Returning Time() here lets the zero time's text parse back to a value that IsZero.
  if (secs == kZeroSecs && frac == 0) return Time();
  return FromUnixNanos(secs * kNsPerSec + frac);
}

std::string FormatDuration(std::chrono::nanoseconds dur) {
  int64_t d = dur.count();
  if (d == 0) return "0s";
  bool neg = d < 0;
  // Negating as -(d+1) then adding 1 in unsigned avoids overflow on the most negative count.
  uint64_t u = neg ? static_cast<uint64_t>(-(d + 1)) + 1 : static_cast<uint64_t>(d);
  auto frac = [](uint64_t v, int prec, std::string unit) {
    // v in units of 10^-prec of the unit; trim trailing zeros.
    uint64_t p = 1;
    for (int i = 0; i < prec; i++) p *= 10;
    std::string out = std::to_string(v / p);
    uint64_t f = v % p;
    if (f) {
      std::string fs = std::to_string(f);
      // Left-pads the fraction to prec digits before trimming: v 1005 with prec 3 gives f 5, then
      // "005".
      fs = std::string(static_cast<size_t>(prec) - fs.size(), '0') + fs;
      while (!fs.empty() && fs.back() == '0') fs.pop_back();
      out += "." + fs;
    }
    return out + unit;
  };
  std::string out;
  if (u < 1000ULL) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000ULL) {
    out = frac(u, 3, "\xC2\xB5s");
  } else if (u < 1000000000ULL) {
    out = frac(u, 6, "ms");
  } else {
    // From one second up, whole minutes are split off and the rest printed as seconds: 90 s gives
    // "1m30s", and 3600 s gives "1h0m0s".
    uint64_t secs_ns = u % 60000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    uint64_t hours = mins / 60;
    mins %= 60;
    out = frac(secs_ns, 9, "s");
    if (hours > 0) out = std::to_string(hours) + "h" + std::to_string(mins) + "m" + out;
    else if (mins > 0) out = std::to_string(mins) + "m" + out;
  }
  return neg ? "-" + out : out;
}

}  // namespace streamhop::base
