// Request-target handling as the router uses it: split the target, clean the path,
// escape the clean path for a redirect. The clean form is canonical and rooted, and
// the escaped form reads back to it and can never be taken for another host.
#include "http/url.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"

using namespace quarn;

namespace {

// checkClean holds for every output of cleanPath.
void checkClean(const std::string& c) {
  check(!c.empty() && c.front() == '/', "a clean path is rooted");
  check(!c.starts_with("//"), "a clean path never begins with //");
  check(c.find("//") == std::string::npos, "a clean path has no empty element");
  check(c.find("/./") == std::string::npos && !c.ends_with("/."), "no . element");
  check(c.find("/../") == std::string::npos && !c.ends_with("/.."), "no .. element");
  check(cleanPath(c) == c, "cleanPath is idempotent");

  std::string loc = escapePath(c);
  check(!loc.starts_with("//") && !loc.starts_with("/\\"), "a Location stays on this host");
  auto back = percentDecode(loc, false);
  check(back && *back == c, "the escaped path decodes to the clean path");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // The input as a request target, the way the router sees it.
  if (auto parts = splitTarget(in)) checkClean(cleanPath(parts->Path));

  // The input as an already decoded path, of any bytes.
  checkClean(cleanPath(in));
  std::string escaped = escapePath(in);
  check(!escaped.starts_with("/\\"), "a backslash is always escaped");
  auto back = percentDecode(escaped, false);
  check(back && *back == in, "escaping then decoding gives the path back");
  return 0;
}
