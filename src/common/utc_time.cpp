/*
 * Formats a time point as UTC text in two forms, both built from the same split into date and time
 * of day at millisecond precision.
 */
#include "common/utc_time.hpp"

#include <cstdio>

namespace kestro {
namespace {

struct UtcParts {
  int year;
  unsigned month, day;
  long long hours, minutes, seconds, millis;
};

UtcParts utc_parts(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // floor rather than truncation, so a time before 1970 still lands in its own day with a
  // non-negative in-day count.
  const auto ms = floor<milliseconds>(when);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  // Milliseconds since midnight: 73,243,123 gives 20 h, 20 min, 43 s and 123 ms.
  const auto in_day = (ms - day).count();
  return {static_cast<int>(date.year()),
          static_cast<unsigned>(date.month()),
          static_cast<unsigned>(date.day()),
          in_day / 3600000,
          in_day / 60000 % 60,
          in_day / 1000 % 60,
          in_day % 1000};
}

}  // namespace

std::string utc_iso_time(std::chrono::system_clock::time_point when) {
  const UtcParts t = utc_parts(when);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", t.year, t.month, t.day,
                t.hours, t.minutes, t.seconds, t.millis);
  return buf;
}

// Milliseconds are dropped, so two stamps within the same second are equal.
std::string utc_file_stamp(std::chrono::system_clock::time_point when) {
  const UtcParts t = utc_parts(when);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02lld%02lld%02lldZ", t.year, t.month, t.day, t.hours,
                t.minutes, t.seconds);
  return buf;
}

}  // namespace kestro
