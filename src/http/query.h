// URL query strings: "a=1&b=x+y&c=%41" into name/value pairs in the order sent.
//
// Pure functions, callable from any thread. The upload intake reads a request's query
// this way before its body, and looks text values up in the query first.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quarn {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// parseQuery splits rawQuery at "&" into "name=value" pairs ("name" alone has the
// value ""; empty pairs are skipped) and decodes both halves: "+" is a blank and %XX
// an escaped byte. A ";" anywhere, or a bad escape, makes the whole query malformed;
// the error names the fault, e.g. "invalid semicolon separator in query" or
// "invalid URL escape \"%zz\"".
Result<QueryParams> parseQuery(std::string_view rawQuery);

// firstQueryValue is the first value under name, or nullptr when there is none.
const std::string* firstQueryValue(const QueryParams& q, std::string_view name);

}  // namespace quarn
