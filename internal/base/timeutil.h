// Times as stored in the database and as written in JSON.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// An instant with the zone offset it was written in (needed to write it back
// as it was read). The zero value is year 1, 1 January, 00:00:00 UTC.
struct Time {
  std::chrono::sys_seconds Seconds = ZeroSeconds();
  int32_t Nanos = 0;          // 0..999999999
  int32_t OffsetSeconds = 0;  // east of UTC

  static std::chrono::sys_seconds ZeroSeconds();
  bool IsZero() const { return Seconds == ZeroSeconds() && Nanos == 0; }
  bool operator==(const Time& o) const { return Seconds == o.Seconds && Nanos == o.Nanos; }
  auto operator<=>(const Time& o) const {
    if (auto c = Seconds <=> o.Seconds; c != 0) return c;
    return Nanos <=> o.Nanos;
  }
};

// Reads a DATETIME text: a trailing 'Z' is dropped, then these forms are tried,
// each with ' ' or 'T' between date and time: seconds with an optional fraction
// (up to nine digits) and a zone offset "+hh:mm"; the same without offset;
// to the second; to the minute; the date alone. No zone means UTC. Text that
// fits none reads as the zero time.
Time ParseDBTime(std::string_view text);

// RFC 3339 with the fraction only when not zero: 2025-03-01T09:30:00Z.
std::string FormatRFC3339(const Time& t);

// The text form of a time the service binds itself: local time,
// "2006-01-02 15:04:05.999999999-07:00" (trailing fraction zeros dropped).
std::string FormatDBTimeLocal(std::chrono::system_clock::time_point tp);

Time Now();

}  // namespace base
