#include "support/memory_stream.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace quarn {

MemoryServed serveInMemory(const std::string& requests, const Handler& handler, std::size_t readChunk) {
  MemoryServed out;
  std::size_t at = 0;
  ByteStream stream;
  stream.ReadSome = [&](char* buf, std::size_t n) -> Result<std::size_t> {
    std::size_t take = std::min({n, readChunk, requests.size() - at});
    std::copy_n(requests.data() + at, take, buf);
    at += take;
    return take;
  };
  stream.Write = [&](std::string_view bytes) -> Result<void> {
    out.Written.append(bytes);
    return {};
  };
  Connection conn(stream);
  do {
    out.Last = conn.serveNext(handler);
    ++out.Requests;
  } while (out.Last == Connection::Next::another);
  return out;
}

HttpResponse parseResponse(const std::string& written, bool headOnly) {
  HttpResponse r;
  std::size_t headEnd = written.find("\r\n\r\n");
  if (headEnd == std::string::npos) return r;
  std::istringstream head(written.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  if (line.rfind("HTTP/1.1 ", 0) != 0) return r;
  r.Status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::size_t v = line.find_first_not_of(' ', colon + 1);
    r.Headers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
  }
  if (headOnly) return r;
  std::string length = r.header("Content-Length");
  std::size_t n = length.empty() ? written.size() - headEnd - 4 : std::stoul(length);
  r.Body = written.substr(headEnd + 4, n);
  return r;
}

}  // namespace quarn
