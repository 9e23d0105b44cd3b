#include "tarvo_video_next/foundation/iso_time.hpp"

#include <ctime>

namespace tarvo {

namespace {

using namespace std::chrono;

struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool done() const { return i >= s.size(); }
  bool peek(char c) const { return i < s.size() && s[i] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++i;
    return true;
  }
  bool isDigit() const { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
  // Exactly `n` digits.
  std::optional<int> digits(int n) {
    int v = 0;
    for (int k = 0; k < n; ++k) {
      if (!isDigit()) return std::nullopt;
      v = v * 10 + (s[i++] - '0');
    }
    return v;
  }
};

std::optional<sys_seconds> localToUtc(const year_month_day& ymd, int h, int m, int sec) {
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31)) {
    return std::nullopt;
  }
  return sys_seconds{seconds{t}};
}

}  // namespace

std::optional<UtcTime> parseIsoTime(std::string_view text) {
  Cursor c{text};
  const auto y = c.digits(4);
  if (!y) return std::nullopt;
  const bool extended = c.take('-');
  const auto mo = c.digits(2);
  if (!mo || (extended && !c.take('-'))) return std::nullopt;
  const auto d = c.digits(2);
  if (!d) return std::nullopt;
  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  if (!ymd.ok()) return std::nullopt;

  int h = 0, mi = 0, sec = 0;
  std::int64_t micros = 0;
  bool hasZone = false;
  int offsetMinutes = 0;
  if (!c.done()) {
    if (!c.take('T') && !c.take('t') && !c.take(' ')) return std::nullopt;
    const auto hh = c.digits(2);
    if (!hh) return std::nullopt;
    h = *hh;
    const bool colon = c.take(':');
    if (c.isDigit()) {
      const auto mm = c.digits(2);
      if (!mm) return std::nullopt;
      mi = *mm;
      if ((colon && c.take(':')) || (!colon && c.isDigit())) {
        const auto ss = c.digits(2);
        if (!ss) return std::nullopt;
        sec = *ss;
        if (c.take('.') || c.take(',')) {
          if (!c.isDigit()) return std::nullopt;
          int n = 0;
          while (c.isDigit()) {
            if (n < 6) micros = micros * 10 + (c.s[c.i] - '0');
            ++n;
            ++c.i;
          }
          for (; n < 6; ++n) micros *= 10;
        }
      } else if (colon && c.peek(':')) {
        return std::nullopt;
      }
    } else if (colon) {
      return std::nullopt;
    }
    if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
    if (c.take('Z') || c.take('z')) {
      hasZone = true;
    } else if (c.peek('+') || c.peek('-')) {
      const int sign = c.s[c.i++] == '-' ? -1 : 1;
      const auto oh = c.digits(2);
      if (!oh) return std::nullopt;
      int om = 0;
      const bool ocolon = c.take(':');
      if (c.isDigit()) {
        const auto v = c.digits(2);
        if (!v) return std::nullopt;
        om = *v;
      } else if (ocolon) {
        return std::nullopt;
      }
      if (*oh > 23 || om > 59) return std::nullopt;
      hasZone = true;
      offsetMinutes = sign * (*oh * 60 + om);
    }
    if (!c.done()) return std::nullopt;
  }

  sys_seconds base;
  if (hasZone) {
    base = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - minutes{offsetMinutes};
  } else {
    const auto local = localToUtc(ymd, h, mi, sec);
    if (!local) return std::nullopt;
    base = *local;
  }
  return time_point_cast<microseconds>(base) + microseconds{micros};
}

namespace {

std::string twoDigits(unsigned v) {
  return {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)};
}

std::string formatFields(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
  std::string year = std::to_string(y < 0 ? -y : y);
  while (year.size() < 4) year.insert(year.begin(), '0');
  if (y < 0) year.insert(year.begin(), '-');
  return year + "-" + twoDigits(mo) + "-" + twoDigits(d) + "T" + twoDigits(h) + ":" + twoDigits(mi) + ":" +
         twoDigits(s);
}

// Milliseconds, or microseconds when they are not zero.
std::string fraction(std::int64_t micros) {
  const std::string digits = std::to_string(micros + 1000000).substr(1);
  return "." + (micros % 1000 == 0 ? digits.substr(0, 3) : digits);
}

}  // namespace

std::string formatIsoUtc(UtcTime t) {
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  const auto micros = hms.subseconds().count();
  return formatFields(static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                      static_cast<unsigned>(ymd.day()), static_cast<unsigned>(hms.hours().count()),
                      static_cast<unsigned>(hms.minutes().count()), static_cast<unsigned>(hms.seconds().count())) +
         fraction(micros) + "Z";
}

std::string formatIsoLocal(UtcTime t) {
  const auto secs = floor<seconds>(t);
  const std::time_t tt = secs.time_since_epoch().count();
  std::tm tm{};
  localtime_r(&tt, &tm);
  const auto millis = duration_cast<milliseconds>(t - secs).count();
  std::string ms = std::to_string(millis + 1000).substr(1);
  return formatFields(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
                      static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min),
                      static_cast<unsigned>(tm.tm_sec)) +
         "." + ms;
}

UtcTime addSecondsSaturating(UtcTime t, std::int64_t secs) {
  // Held within the years 1 to 9999, which every writer and reader of ISO text handles.
  constexpr std::int64_t kMin = -62135596800LL * 1000000;
  constexpr std::int64_t kMax = 253402300799LL * 1000000;
  std::int64_t delta = 0;
  std::int64_t sum = 0;
  if (__builtin_mul_overflow(secs, std::int64_t{1000000}, &delta) ||
      __builtin_add_overflow(t.time_since_epoch().count(), delta, &sum)) {
    sum = secs > 0 ? kMax : kMin;
  }
  if (sum > kMax) sum = kMax;
  if (sum < kMin) sum = kMin;
  return UtcTime{microseconds{sum}};
}

}  // namespace tarvo
