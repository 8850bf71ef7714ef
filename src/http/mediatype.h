// Header values made of a type and parameters, as in Content-Type
// ("multipart/form-data; boundary=xyz") and Content-Disposition
// ("form-data; name=\"f\"; filename=\"a.mp4\"").
//
// Pure functions, callable from any thread; the multipart reader uses them for the
// request's Content-Type and for each part's Content-Disposition.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn {

struct MediaType {
  std::string Type;                                         // lower case: "multipart/form-data", "form-data"
  std::vector<std::pair<std::string, std::string>> Params;  // names lower case, values unquoted

  // param is the value of the named parameter (name in lower case), or nullptr.
  const std::string* param(std::string_view name) const;
};

// parseMediaType reads `type[/subtype] *( OWS ";" OWS name "=" value )`, where a
// value is a token or a quoted-string. Nothing when the value is malformed or names
// a parameter twice.
std::optional<MediaType> parseMediaType(std::string_view value);

}  // namespace quarn
