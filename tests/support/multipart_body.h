// Builders of multipart/form-data requests for tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quarn {

struct FormPart {
  std::string Name;
  std::optional<std::string> Filename;  // set: a file part
  std::string Content;
};

inline constexpr const char* testBoundary = "----quarn-test-boundary-7MA4YWxk";

std::string multipartBody(const std::vector<FormPart>& parts, const std::string& boundary = testBoundary);

// postForm is a whole POST request carrying body as multipart/form-data.
std::string postForm(const std::string& target, const std::string& body, const std::string& extraHeaders,
                     const std::string& boundary = testBoundary);

}  // namespace quarn
