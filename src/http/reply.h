// Replies: reply objects and the JSON writer, and the small plain-text replies.
//
// A reply object maps string keys to booleans, numbers or strings. jsonOut writes it
// compact, keys in ascending byte order, "<", ">", "&", U+2028 and U+2029 escaped,
// invalid UTF-8 replaced by U+FFFD, numbers in ECMAScript's shortest form, and a
// newline after the value. Pure functions apart from jsonOut's write.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "http/exchange.h"

namespace quarn {

using ReplyValue = std::variant<bool, double, std::string>;
using Reply = std::map<std::string, ReplyValue>;  // std::map keeps byte order

// jsonNumber writes a double as ECMAScript's Number::toString does.
std::string jsonNumber(double v);
// jsonString writes a quoted, escaped JSON string.
std::string jsonString(std::string_view s);
// encodeReply is the whole body: the JSON text and a newline.
std::string encodeReply(const Reply& v);

// jsonOut writes v as the response body with "Content-Type: application/json" and
// the status already chosen. A client that has gone is ignored.
void jsonOut(Exchange& w, const Reply& v);

// failReply sets status and writes {"error": message, "ok": false}.
void failReply(Exchange& w, int status, std::string_view message);

// plainText writes a plain-text reply with this status and body.
void plainText(Exchange& ex, int status, std::string_view body);
// notFound writes the plain-text 404 "404 page not found".
void notFound(Exchange& ex);

}  // namespace quarn
