/*
 * Converts instants between the system clock, Unix seconds and RFC 3339 text. Every path that
 * builds a Time stores whole seconds since the Unix epoch in UTC plus nanoseconds counted forward
 * from that second, so moments before 1970 keep a non-negative nanosecond part. The offset travels
 * beside them: Parse subtracts it from the written local time and Format adds it back before
 * splitting the result into calendar fields.
 */
#include "agent/internal/utils/json/time.h"

#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace qanto::utils::json {
namespace {

using namespace std::chrono;

constexpr std::int64_t kSecondsPerDay = 86400;

// Division rounded toward negative infinity, where C++ rounds toward zero: FloorDiv(-1, 86400) is
// -1, not 0, so one second before the epoch falls on the previous day. The divisor must not be
// zero.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Reads exactly `n` decimal digits at `pos`.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

Error BadTime(std::string_view text, std::string_view why) {
  return Errorf(ErrorCode::kInvalid, "parsing time \"{}\" as RFC 3339: {}", text, why);
}

// Appends the non-negative `value` in decimal, zero-padded to `width`.
void AppendDigits(std::string& out, std::int64_t value, int width) {
  // Twenty characters hold any non-negative 64-bit value, which has at most 19 digits. They come
  // out lowest first and are copied back in reverse.
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += digits[--n];
}

}  // namespace

Time Time::Now() { return FromTimePoint(Clock::now()); }

Time Time::LocalNow() {
  auto now = Clock::now();
  std::time_t t = Clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  return FromTimePoint(now, std::chrono::seconds(local.tm_gmtoff));
}

Time Time::FromTimePoint(Clock::time_point tp, std::chrono::seconds offset) {
  auto ns = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  Time t;
  // Flooring keeps the remainder below in 0 to 999,999,999: -1 ns becomes second -1 and
  // 999,999,999 ns.
  t.seconds_ = FloorDiv(ns, 1'000'000'000);
  t.nanos_ = static_cast<std::int32_t>(ns - t.seconds_ * 1'000'000'000);
  t.offset_ = offset;
  return t;
}

Time Time::FromUnix(std::int64_t seconds, std::int32_t nanos, std::chrono::seconds offset) {
  Time t;
  t.offset_ = offset;
  // Carries whole seconds out of `nanos`, which may be negative or above a second: FromUnix(5, -1)
  // gives second 4 and 999,999,999 ns.
  t.seconds_ = seconds + FloorDiv(nanos, 1'000'000'000);
  t.nanos_ = static_cast<std::int32_t>(nanos - FloorDiv(nanos, 1'000'000'000) * 1'000'000'000);
  return t;
}

Time Time::UTC() const {
  Time t = *this;
  t.offset_ = std::chrono::seconds(0);
  return t;
}

Time::Clock::time_point Time::ToTimePoint() const {
  // The system clock counts nanoseconds in 64 bits: about the years 1678 to
  // 2262.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  // Compared before any conversion, since turning such seconds into nanoseconds would overflow 64
  // bits. The extra second taken off kMax leaves room for nanos_.
  if (seconds_ > kMax) return Clock::time_point::max();
  if (seconds_ < -kMax) return Clock::time_point::min();
  auto d = std::chrono::seconds(seconds_) + nanoseconds(nanos_);
  return Clock::time_point(duration_cast<Clock::duration>(d));
}

Result<std::string> Time::Format() const {
  // The year check below sees the local date, so an offset can move an instant across either end
  // of the accepted range.
  std::int64_t local = seconds_ + offset_.count();
  std::int64_t days_since_epoch = FloorDiv(local, kSecondsPerDay);
  std::int64_t second_of_day = local - days_since_epoch * kSecondsPerDay;
  year_month_day ymd{sys_days{days{days_since_epoch}}};
  int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) {
    return Error::New("Time.MarshalJSON: year outside of range [0,9999]", ErrorCode::kInvalid);
  }
  std::string out;
  out.reserve(36);
  AppendDigits(out, year, 4);
  out += '-';
  AppendDigits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  AppendDigits(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  AppendDigits(out, second_of_day / 3600, 2);
  out += ':';
  AppendDigits(out, second_of_day / 60 % 60, 2);
  out += ':';
  AppendDigits(out, second_of_day % 60, 2);
  if (nanos_ != 0) {
    out += '.';
    std::int64_t frac = nanos_;
    int width = 9;
    // Ends because frac is not zero here. For 1,500,000 ns it strips five zeros, leaving 15 with
    // width 4, written as .0015.
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    AppendDigits(out, frac, width);
  }
  std::int64_t off = offset_.count();
  if (off == 0) {
    out += 'Z';
  } else {
    out += off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    AppendDigits(out, off / 3600, 2);
    out += ':';
    AppendDigits(out, off / 60 % 60, 2);
  }
  return out;
}

Result<Time> Time::Parse(std::string_view text) {
  int year, month, day, hour, minute, second;
  // The first Digits call checks its own bounds; the length test after it must precede the direct
  // indexing, which reaches position 16.
  if (!Digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !Digits(text, 5, 2, month) ||
      text[7] != '-' || !Digits(text, 8, 2, day) || text[10] != 'T' || !Digits(text, 11, 2, hour) ||
      text[13] != ':' || !Digits(text, 14, 2, minute) || text[16] != ':' || !Digits(text, 17, 2, second)) {
    return BadTime(text, "not of the form 2006-01-02T15:04:05Z07:00");
  }
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // Rejects dates the calendar lacks, such as February 30, before sys_days turns them into a day
  // count.
  if (!ymd.ok()) return BadTime(text, "day or month out of range");
  if (hour > 23 || minute > 59 || second > 59) return BadTime(text, "hour, minute or second out of range");

  size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The weight of the next digit in nanoseconds. After nine digits it divides down to 0, so
    // later digits add nothing and cannot overflow nanos.
    std::int32_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are below a nanosecond and are dropped.
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return BadTime(text, "no digits after the decimal point");
  }

  std::int64_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    // The colon is read only after the bounds test beside it, and the sign at `pos` is still
    // needed below, so `pos` moves last.
    if (!Digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return BadTime(text, "bad zone offset");
    }
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return BadTime(text, "missing zone");
  }
  if (pos != text.size()) return BadTime(text, "extra text after the time");

  std::int64_t days_since_epoch = sys_days{ymd}.time_since_epoch().count();
  Time t;
  // Local time minus its offset gives UTC: 12:00:00+02:00 is stored as 10:00:00 with an offset of
  // 7200.
  t.seconds_ = days_since_epoch * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  t.nanos_ = nanos;
  t.offset_ = std::chrono::seconds(offset);
  return t;
}

}  // namespace qanto::utils::json
