/*
 * Converts between Unix seconds and HTTP date text using integer arithmetic alone, with no time
 * zone or locale involved. Writing splits the time into a day number and seconds of the day, then
 * turns the day number into a calendar date. Reading tries three fixed layouts in turn, each with
 * a fresh cursor over the whole text, and passes the fields of the first that fits to a range and
 * calendar check.
 */
#include "http/httpdate.h"

#include <array>
#include <cstdio>

namespace quarn {

namespace {

// Starts at Thursday because day 0, 1970-01-01, was one: the day number modulo 7 is the index.
constexpr std::array<std::string_view, 7> dayNames = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
constexpr std::array<std::string_view, 12> monthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> longDayNames = {"Thursday", "Friday",  "Saturday", "Sunday",
                                                          "Monday",   "Tuesday", "Wednesday"};

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end. For 6 Nov 1994, doy is 250 and
  // doe 144155 in era 4, which gives day 9075.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil; make relies on the two agreeing for every real date.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Rounds down where "/" rounds toward zero, so second -1 falls on day -1, not day 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// A failed lit consumes nothing, which lets month try name after name; a failed num may have
// consumed digits, so a failed layout needs a new Cursor.
struct Cursor {
  std::string_view S;
  bool lit(std::string_view t) {
    if (S.substr(0, t.size()) != t) return false;
    S.remove_prefix(t.size());
    return true;
  }
  bool num(int digits, int& out, bool allowSpacePad = false) {
    out = 0;
    for (int i = 0; i < digits; ++i) {
      if (S.empty()) return false;
      char c = S.front();
      // The pad counts as one of the digits: " 6" reads as 6.
      if (allowSpacePad && i == 0 && c == ' ') {
        S.remove_prefix(1);
        continue;
      }
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
      S.remove_prefix(1);
    }
    return true;
  }
  bool month(int& m) {
    for (int i = 0; i < 12; ++i) {
      if (lit(monthNames[static_cast<std::size_t>(i)])) {
        m = i + 1;
        return true;
      }
    }
    return false;
  }
  bool clock(int& h, int& mi, int& se) {
    return num(2, h) && lit(":") && num(2, mi) && lit(":") && num(2, se);
  }
};

std::optional<std::int64_t> make(int y, int mo, int d, int h, int mi, int se) {
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  std::int64_t yy = y;
  unsigned mm = static_cast<unsigned>(mo), dd = static_cast<unsigned>(d);
  std::int64_t days = daysFromCivil(yy, mm, dd);
  std::int64_t cy;
  unsigned cm, cd;
  civilFromDays(days, cy, cm, cd);
  if (cy != yy || cm != mm || cd != dd) return std::nullopt;  // 31 Feb and the like
  return days * 86400 + h * 3600 + mi * 60 + se;
}

}  // namespace

std::string httpDate(std::int64_t t) {
  std::int64_t days = floorDiv(t, 86400);
  std::int64_t secs = t - days * 86400;
  std::int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  // The remainder is negative for days before 1970, so 7 is added: day -1 gives 6, "Wed".
  std::size_t wd = static_cast<std::size_t>(((days % 7) + 7) % 7);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02d:%02d:%02d GMT", std::string(dayNames[wd]).c_str(),
                d, std::string(monthNames[m - 1]).c_str(), static_cast<long long>(y),
                static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  return buf;
}

std::optional<std::int64_t> parseHttpDate(std::string_view s) {
  int y, mo, d, h, mi, se;
  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
  for (auto day : dayNames) {
    Cursor c{s};
    // "Sunday, ..." also starts with "Sun" but fails at the comma, so it falls through to the long
    // names.
    if (c.lit(day) && c.lit(", ") && c.num(2, d) && c.lit(" ") && c.month(mo) && c.lit(" ") && c.num(4, y) &&
        c.lit(" ") && c.clock(h, mi, se) && c.lit(" GMT") && c.S.empty()) {
      return make(y, mo, d, h, mi, se);
    }
  }
  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
  for (auto day : longDayNames) {
    Cursor c{s};
    if (c.lit(day) && c.lit(", ") && c.num(2, d) && c.lit("-") && c.month(mo) && c.lit("-") && c.num(2, y) &&
        c.lit(" ") && c.clock(h, mi, se) && c.lit(" GMT") && c.S.empty()) {
      // Two-digit years span 1970 to 2069: 94 becomes 1994, 69 becomes 2069.
      return make(y < 70 ? 2000 + y : 1900 + y, mo, d, h, mi, se);
    }
  }
  // asctime: Sun Nov  6 08:49:37 1994
  for (auto day : dayNames) {
    Cursor c{s};
    if (c.lit(day) && c.lit(" ") && c.month(mo) && c.lit(" ") && c.num(2, d, true) && c.lit(" ") &&
        c.clock(h, mi, se) && c.lit(" ") && c.num(4, y) && c.S.empty()) {
      return make(y, mo, d, h, mi, se);
    }
  }
  return std::nullopt;
}

}  // namespace quarn
