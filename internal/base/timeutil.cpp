#include "base/timeutil.h"

#include <fmt/format.h>
#include <time.h>

namespace base {

using namespace std::chrono;

sys_seconds Time::ZeroSeconds() {
  static const sys_seconds zero = sys_days{year{1} / January / 1};
  return zero;
}

namespace {

struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool digits(int n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    i += n;
    return true;
  }
  bool lit(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool done() const { return i == s.size(); }
};

bool validDate(int y, int m, int d) {
  year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  return ymd.ok();
}

// Tries one layout; `withSeconds`, `fraction`, `zone` select the form.
bool tryParse(std::string_view s, int form, Time& out) {
  Cursor c{s};
  int y, mo, d, h = 0, mi = 0, sec = 0;
  if (!c.digits(4, y) || !c.lit('-') || !c.digits(2, mo) || !c.lit('-') || !c.digits(2, d)) return false;
  if (!validDate(y, mo, d)) return false;
  int32_t nanos = 0;
  int32_t offset = 0;
  if (form != 5) {
    if (!(c.lit(' ') || c.lit('T'))) return false;
    if (!c.digits(2, h) || !c.lit(':') || !c.digits(2, mi)) return false;
    if (form != 4) {
      if (!c.lit(':') || !c.digits(2, sec)) return false;
    }
    if (form == 1 || form == 2) {
      if (c.lit('.')) {
        int n = 0;
        int64_t frac = 0;
        while (c.i < s.size() && s[c.i] >= '0' && s[c.i] <= '9') {
          if (n == 9) return false;
          frac = frac * 10 + (s[c.i] - '0');
          ++n;
          ++c.i;
        }
        if (n == 0) return false;
        for (int k = n; k < 9; ++k) frac *= 10;
        nanos = static_cast<int32_t>(frac);
      }
    }
    if (form == 1) {
      int sign = 0;
      if (c.lit('+'))
        sign = 1;
      else if (c.lit('-'))
        sign = -1;
      else
        return false;
      int oh, om;
      if (!c.digits(2, oh) || !c.lit(':') || !c.digits(2, om)) return false;
      if (oh > 23 || om > 59) return false;
      offset = sign * (oh * 3600 + om * 60);
    }
  }
  if (!c.done()) return false;
  if (h > 23 || mi > 59 || sec > 59) return false;
  sys_seconds local = sys_days{year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)}} + hours{h} +
                      minutes{mi} + seconds{sec};
  out.Seconds = local - seconds{offset};
  out.Nanos = nanos;
  out.OffsetSeconds = offset;
  return true;
}

}  // namespace

Time ParseDBTime(std::string_view text) {
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  Time t;
  for (int form = 1; form <= 5; ++form) {
    if (tryParse(text, form, t)) return t;
  }
  return Time{};
}

std::string FormatRFC3339(const Time& t) {
  sys_seconds local = t.Seconds + seconds{t.OffsetSeconds};
  auto dp = floor<days>(local);
  year_month_day ymd{dp};
  hh_mm_ss<seconds> hms{local - dp};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (t.Nanos != 0) {
    std::string frac = fmt::format("{:09d}", t.Nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.OffsetSeconds == 0) {
    out += "Z";
  } else {
    int off = t.OffsetSeconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

std::string FormatDBTimeLocal(system_clock::time_point tp) {
  auto ns = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm local {};
  localtime_r(&secs, &local);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (frac != 0) {
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = local.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  return out;
}

Time Now() {
  auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  Time t;
  t.Seconds = sys_seconds{seconds{ns / 1000000000}};
  t.Nanos = static_cast<int32_t>(ns % 1000000000);
  return t;
}

}  // namespace base
