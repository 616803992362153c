// clock_gettime and localtime_r stand-ins for the performance counter and the
// system clock.
#include "ZClasses/Platform/ZPlatformTime.h"

#include <ctime>

namespace zulvar {

namespace {

// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

// Days before 1 January of year y, counted from 1970-01-01.
int64_t DaysBeforeYear(int64_t y) {
  int64_t p = y - 1;
  // The 477 is the number of leap days in years 1 to 1969 (492 - 19 + 4), so 1970 gives 0 and 1973
  // gives 3 * 365 + 1 = 1096.
  return 365 * (y - 1970) + p / 4 - p / 100 + p / 400 - 477;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Day of the year (0-based) at which each month starts.
const int kMonthStart[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

// Writes exactly two digits and no NUL; v must not be negative, and a hundreds digit would be
// dropped.
void Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + (v / 10) % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

uint64_t MonotonicMs() { return static_cast<uint64_t>(MonotonicNs() / 1000000LL); }

int64_t SystemUnixSeconds() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

uint64_t NowFileTime() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 10000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 100 +
         kFileTimeUnixEpoch;
}

int FormatLocalClock(char* buf, int size) {
  if (!buf || size < 13) return 0;
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t secs = ts.tv_sec;
  tm local;
  // If the conversion fails the clock part reads 00:00:00, while the milliseconds still come from
  // ts.
  if (!localtime_r(&secs, &local)) {
    local.tm_hour = local.tm_min = local.tm_sec = 0;
  }
  // Truncated, not rounded, so ms stays within 0-999 and fits three digits.
  int ms = static_cast<int>(ts.tv_nsec / 1000000L);
  Put2(buf, local.tm_hour);
  buf[2] = ':';
  Put2(buf + 3, local.tm_min);
  buf[5] = ':';
  Put2(buf + 6, local.tm_sec > 59 ? 59 : local.tm_sec);  // a leap second reads as :59
  buf[8] = '.';
  buf[9] = static_cast<char>('0' + ms / 100);
  Put2(buf + 10, ms % 100);
  buf[12] = '\0';
  return 12;
}

void UnixToCivil(uint64_t s, ZCivilTime* out) {
  if (!out) return;
  int64_t days = static_cast<int64_t>(s / 86400);
  // No year is shorter than 365 days, so this guess is never too low; leap days can make it too
  // high, and the loop steps it back. Day 1095 guesses 1973, which starts at day 1096, so the year
  // is 1972.
  int64_t est = days / 365;
  while (est > 0 && days < DaysBeforeYear(1970 + est)) --est;
  int64_t year = 1970 + est;
  int yday = static_cast<int>(days - DaysBeforeYear(year));
  const int* starts = kMonthStart[IsLeap(year) ? 1 : 0];
  // With month counted from 1, starts[month] is the first day of the following month. Day 365 of a
  // leap year passes 335 and stops at 12, giving 365 - 335 + 1 = 31 December.
  int month = 1;
  while (month < 12 && yday >= starts[month]) ++month;
  // Only the stored year is capped; month and day still follow from the uncapped one.
  out->year = year > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(year);
  out->month = month;
  out->day = yday - starts[month - 1] + 1;
  uint64_t inDay = s % 86400;
  out->hour = static_cast<int32_t>(inDay / 3600);
  out->minute = static_cast<int32_t>((s % 3600) / 60);
  out->second = static_cast<int32_t>(s % 60);
}

}  // namespace zulvar
