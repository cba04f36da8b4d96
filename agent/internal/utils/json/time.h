#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qanto::utils::json {

// An instant with the UTC offset it was given in, as records carry it. The
// zero value is the first instant of year 1, UTC: the time of a record whose
// time was never set. In JSON it is an RFC 3339 text ("Z" for UTC, up to
// nine fraction digits, trailing zeros dropped).
class Time {
 public:
  using Clock = std::chrono::system_clock;

  Time() = default;

  static Time Now();
  // Now, written in the local zone (TZ) with its offset.
  static Time LocalNow();
  // `offset` is the zone's distance from UTC; it changes only how the time
  // is written, never the instant.
  static Time FromTimePoint(Clock::time_point tp, std::chrono::seconds offset = std::chrono::seconds(0));
  static Time FromUnix(std::int64_t seconds, std::int32_t nanos = 0,
                       std::chrono::seconds offset = std::chrono::seconds(0));

  // Reads an RFC 3339 text ("2006-01-02T15:04:05.999999999Z07:00").
  static Result<Time> Parse(std::string_view text);
  // The RFC 3339 text with as many fraction digits as needed; an error for
  // years outside 0 to 9999, which have no RFC 3339 form.
  Result<std::string> Format() const;

  bool IsZero() const { return seconds_ == kYearOne && nanos_ == 0; }
  std::int64_t Unix() const { return seconds_; }
  std::int32_t Nanosecond() const { return nanos_; }
  std::chrono::seconds Offset() const { return offset_; }
  // The same instant written in UTC.
  Time UTC() const;
  // Clamped to the range of the system clock.
  Clock::time_point ToTimePoint() const;

  // Times compare by instant; the offset does not count.
  friend bool operator==(const Time& a, const Time& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  // 0001-01-01T00:00:00Z in seconds since the Unix epoch.
  static constexpr std::int64_t kYearOne = -62135596800;

  std::int64_t seconds_ = kYearOne;
  std::int32_t nanos_ = 0;
  std::chrono::seconds offset_{0};
};

}  // namespace qanto::utils::json
