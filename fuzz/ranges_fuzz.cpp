// The headers of a conditional or partial request: "Range" against a file size, and
// the HTTP dates of If-Modified-Since and the like. Selected ranges lie inside the
// file and never add up to more than it; a date written and read back is the same
// second, in all three forms the reader accepts.
#include "http/ranges.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "http/httpdate.h"

using namespace quarn;

namespace {

// The seconds whose year has four digits (0000-01-01 to 9999-12-31): the only ones
// an HTTP date can carry.
constexpr std::int64_t firstDateSecond = -62167219200;
constexpr std::int64_t lastDateSecond = 253402300799;

void checkRanges(std::string_view header, std::uint64_t size) {
  RangeSelection sel = parseRanges(header, size);
  if (sel.Outcome != RangeOutcome::ranges) {
    check(sel.Ranges.empty(), "ranges only with the ranges outcome");
    return;
  }
  check(!sel.Ranges.empty(), "the ranges outcome has ranges");
  std::uint64_t total = 0;
  for (const ByteRange& r : sel.Ranges) {
    check(r.Length > 0, "a range is never empty");
    check(r.First < size && r.Length <= size - r.First, "a range lies inside the file");
    check(r.Length <= size - total, "the ranges add up to no more than the file");
    total += r.Length;
    std::string cr = contentRange(r, size);
    check(cr == "bytes " + std::to_string(r.First) + "-" + std::to_string(r.First + r.Length - 1) + "/" +
                    std::to_string(size),
          "Content-Range names the range");
  }
  check(parseRanges(header, size).Ranges == sel.Ranges, "parsing is deterministic");
}

// The two obsolete forms of the date that httpDate writes, built from its pieces.
std::string rfc850(const std::string& imf) {
  static constexpr std::string_view longDays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                  "Friday", "Saturday", "Sunday"};
  std::string day;
  for (auto d : longDays) {
    if (d.substr(0, 3) == imf.substr(0, 3)) day = d;
  }
  // "Sun, 06 Nov 1994 08:49:37 GMT" -> "Sunday, 06-Nov-94 08:49:37 GMT"
  return day + ", " + imf.substr(5, 2) + "-" + imf.substr(8, 3) + "-" + imf.substr(14, 2) + imf.substr(16);
}

std::string asctime(const std::string& imf) {
  // "Sun, 06 Nov 1994 08:49:37 GMT" -> "Sun Nov  6 08:49:37 1994"
  std::string day = imf.substr(5, 2);
  if (day[0] == '0') day[0] = ' ';
  return imf.substr(0, 3) + " " + imf.substr(8, 3) + " " + day + " " + imf.substr(17, 8) + " " +
         imf.substr(12, 4);
}

void checkDate(std::int64_t t) {
  std::string imf = httpDate(t);
  check(imf.size() == 29 && imf.ends_with(" GMT"), "an IMF-fixdate has 29 characters");
  check(parseHttpDate(imf) == t, "IMF-fixdate reads back");
  check(parseHttpDate(asctime(imf)) == t, "the asctime form reads back");
  std::int64_t year = std::stoll(imf.substr(12, 4));
  if (year >= 1970 && year <= 2069) check(parseHttpDate(rfc850(imf)) == t, "RFC 850 reads back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // Small sizes most of the time, so that ranges meet the end of the file.
  std::uint64_t fileSize = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint64_t>(0, 1000)
                                            : in.ConsumeIntegral<std::uint64_t>();
  std::int64_t t = in.ConsumeIntegralInRange<std::int64_t>(firstDateSecond, lastDateSecond);
  std::string text = in.ConsumeRemainingBytesAsString();

  checkRanges(text, fileSize);

  checkDate(t);
  if (auto parsed = parseHttpDate(text)) {
    // A leap second (":60") reads as the first second of the next minute.
    if (*parsed >= firstDateSecond && *parsed <= lastDateSecond) checkDate(*parsed);
    check(parseHttpDate(text) == parsed, "date parsing is deterministic");
  }
  return 0;
}
