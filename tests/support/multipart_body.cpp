#include "support/multipart_body.h"

namespace quarn {

std::string multipartBody(const std::vector<FormPart>& parts, const std::string& boundary) {
  std::string out;
  for (const auto& p : parts) {
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.Name + "\"";
    if (p.Filename) out += "; filename=\"" + *p.Filename + "\"";
    out += "\r\n";
    if (p.Filename) out += "Content-Type: application/octet-stream\r\n";
    out += "\r\n" + p.Content + "\r\n";
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

std::string postForm(const std::string& target, const std::string& body, const std::string& extraHeaders,
                     const std::string& boundary) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders +
         "Content-Type: multipart/form-data; boundary=" + boundary +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace quarn
