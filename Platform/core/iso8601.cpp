/*
 * Converts between seconds since 1970 and UTC time stamps without consulting the process's time
 * zone. Parsing checks the fixed 19-character date and time first, then moves an index over the
 * optional fraction and the zone, and accepts the text only if that index stops exactly at its
 * end.
 */
#include "Platform/core/iso8601.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace halcyte {
namespace {

// Reads exactly `count` decimal digits and leaves `out` untouched on failure; the bounds check
// lets callers pass positions past the end.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  out = value;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  // Years start in March here, so the leap day falls last: 1970-01-01 becomes year 1969, era 4,
  // day 135080 of the era, and 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace

std::string formatISO8601(double secondsSince1970) {
  // Floor, not truncation, so times before 1970 round down: -0.5 gives 1969-12-31T23:59:59Z.
  std::time_t t = static_cast<std::time_t>(std::floor(secondsSince1970));
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Four-digit years always: strftime's %Y writes year 634 as "634", which
  // parseISO8601 (and any ISO 8601 reader) rejects.
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buffer;
}

std::optional<double> parseISO8601(std::string_view text) {
  int year, month, day, hour, minute, second;
  // The size test precedes the direct indexing; 20 is the 19 fixed characters plus at least one
  // for the zone.
  if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day) || text[10] != 'T' || !digits(text, 11, 2, hour) ||
      text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second))
    return std::nullopt;
  static constexpr int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Second 60 is allowed for leap seconds and counts as second 0 of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > monthDays[month - 1] || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return std::nullopt;
  std::size_t at = 19;
  double fraction = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    double scale = 0.1;
    std::size_t begin = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      fraction += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == begin) return std::nullopt;
  }
  int offset = 0;
  if (at < text.size() && text[at] == 'Z') {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int oh, om;
    if (!digits(text, at + 1, 2, oh) || at + 3 >= text.size() || text[at + 3] != ':' || !digits(text, at + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // A "+" zone is ahead of UTC, so 20:20:11+02:00 loses 7200 seconds and becomes 18:20:11.
    offset = (oh * 3600 + om * 60) * (text[at] == '+' ? 1 : -1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  long long days = daysFromCivil(year, unsigned(month), unsigned(day));
  return double(days * 86400 + hour * 3600 + minute * 60 + second - offset) + fraction;
}

double currentTimeSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace halcyte
