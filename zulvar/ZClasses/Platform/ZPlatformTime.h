// Clocks and calendar conversion.
#pragma once

#include <cstdint>

namespace zulvar {

// Civil (calendar) time in UTC. The fifth field is the second and the sixth
// the minute; every reader of this record relies on that order.
struct ZCivilTime {
  int32_t year;
  int32_t month;   // 1-12
  int32_t day;     // 1-31
  int32_t hour;
  int32_t second;
  int32_t minute;
};

// Milliseconds and nanoseconds of a monotonic clock (unaffected by changes of
// the wall clock; its origin is arbitrary).
uint64_t MonotonicMs();
int64_t MonotonicNs();

// Current UTC time in Unix seconds.
int64_t SystemUnixSeconds();
inline int64_t NowUnixSeconds() { return SystemUnixSeconds(); }
inline uint64_t NowMonotonicMs() { return MonotonicMs(); }

// Current UTC time as 100 ns units since 1601-01-01, the form some stored
// formats keep times in.
uint64_t NowFileTime();

// Writes the local time as HH:MM:SS.mmm and a NUL (12 characters); returns
// 12. Returns 0 and writes nothing for a null buffer or size < 13.
int FormatLocalClock(char* buf, int size);

// UTC calendar fields of Unix seconds by the Gregorian calendar. Nothing for a
// null record.
void UnixToCivil(uint64_t unixSeconds, ZCivilTime* out);

}  // namespace zulvar
