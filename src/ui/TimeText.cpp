/*
 * Turns a number of seconds, or a UTC stamp compared with the current time, into a short text,
 * dropping smaller units instead of rounding.
 */
#include "ui/TimeText.h"

#include <cstdio>
#include <ctime>

#include "ui/Texts.h"

namespace quendix::ui {

std::string formatDuration(int32_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + "s";
  int32_t minutes = seconds / 60;
  if (minutes < 60) return std::to_string(minutes) + "m " + std::to_string(seconds % 60) + "s";
  return std::to_string(minutes / 60) + "h " + std::to_string(minutes % 60) + "m";
}

std::string relativeTimeText(const std::string& stamp, int english, int64_t nowUnixMs) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (std::sscanf(stamp.c_str(), "%d-%d-%dT%d:%d:%d", &year, &month, &day, &hour, &minute,
                  &second) != 6) {
    return "";
  }
  std::tm calendar{};
  calendar.tm_year = year - 1900;
  calendar.tm_mon = month - 1;
  calendar.tm_mday = day;
  calendar.tm_hour = hour;
  calendar.tm_min = minute;
  calendar.tm_sec = second;
  // The stamp is UTC: timegm, never the local zone.
  const time_t then = timegm(&calendar);
  const double elapsed = static_cast<double>(nowUnixMs) / 1000.0 - static_cast<double>(then);
  auto count = [](double value) { return std::to_string(static_cast<long long>(value)); };
  // A stamp slightly ahead of this clock gives a negative value and also lands here.
  if (elapsed < 60) return tx(Text::JustNow, english);
  if (elapsed < 3600) return count(elapsed / 60) + tx(Text::MinutesAgo, english);
  if (elapsed < 86400) return count(elapsed / 3600) + tx(Text::HoursAgo, english);
  // Means that 24 to 48 hours have passed, whatever the calendar date: 47 hours still counts.
  if (elapsed < 172800) return tx(Text::Yesterday, english);
  const long long days = static_cast<long long>(elapsed / 86400);
  if (days < 30) return std::to_string(days) + tx(Text::DaysAgo, english);
  // A month is a flat 30 days, so 65 days gives 2, and a year or more keeps counting in months.
  return std::to_string(days / 30) + tx(Text::MonthsAgo, english);
}

}  // namespace quendix::ui
