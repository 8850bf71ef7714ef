/*
 * Builds one multipart POST in memory as a head, a repeating pattern and a tail, then streams it
 * over a blocking socket. The content is never assembled whole: its length is fixed when the head
 * is built, and the sender cycles through the pattern until that many bytes have gone out. Both
 * sides must therefore agree on the byte count, or the declared Content-Length would be wrong.
 */
#include "upload_body.h"

#include <algorithm>
#include <boost/asio/write.hpp>

#include "core/agent.h"

namespace quarn {

namespace asio = boost::asio;

namespace {

constexpr std::string_view boundary = "quarn-bench-7d1f0c9a4e2b58f3a6c1d09e7b4f2a65";
constexpr std::uint64_t patternSeed = 0x9e3779b97f4a7c15ULL;

// xorshift64*: fast, fixed, and far from text.
std::string makePattern() {
  std::string out(patternBytes, '\0');
  // The state must start non-zero, since xorshift maps zero to zero forever.
  std::uint64_t x = patternSeed;
  for (std::size_t i = 0; i < out.size(); i += 8) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    std::uint64_t v = x * 0x2545f4914f6cdd1dULL;
    for (std::size_t k = 0; k < 8 && i + k < out.size(); ++k) {
      // Lowest byte first, by shifting, so the bytes don't depend on the machine's endianness.
      out[i + k] = static_cast<char>(v >> (8 * k));
    }
  }
  return out;
}

Result<void> writeAll(asio::ip::tcp::socket& sock, std::string_view bytes) {
  boost::system::error_code ec;
  asio::write(sock, asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec) return fail("send: " + ec.message());
  return {};
}

}  // namespace

Result<UploadBody> makeUploadBody(std::uint64_t contentBytes, std::string_view token) {
  UploadBody b;
  b.Pattern = makePattern();
  b.ContentBytes = contentBytes;
  std::string delim = "\r\n--" + std::string(boundary);
  // The content repeats the pattern, so a delimiter could also span two repeats.
  std::string wrapped = b.Pattern + b.Pattern.substr(0, delim.size());
  if (std::search(wrapped.begin(), wrapped.end(), delim.begin(), delim.end()) != wrapped.end()) {
    return fail("the content pattern holds the multipart delimiter");
  }
  std::string partHead = "--" + std::string(boundary) +
                         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"bench.bin\""
                         "\r\nContent-Type: application/octet-stream\r\n\r\n";
  b.Tail = delim + "--\r\n";
  // Counts only the body: the request line and HTTP headers in Head are left out, though partHead
  // travels in Head too.
  std::uint64_t length = partHead.size() + contentBytes + b.Tail.size();
  b.Head = "POST /transcode HTTP/1.1\r\nHost: " + std::string(listenHost) + ":" + std::to_string(listenPort) +
           "\r\nX-QUARN-Token: " + std::string(token) +
           "\r\nContent-Type: multipart/form-data; boundary=" + std::string(boundary) +
           "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n" + partHead;
  return b;
}

Result<void> sendUpload(asio::ip::tcp::socket& sock, const UploadBody& body) {
  if (auto r = writeAll(sock, body.Head); !r) return r;
  std::uint64_t sent = 0;
  while (sent < body.ContentBytes) {
    std::size_t at = static_cast<std::size_t>(sent % body.Pattern.size());
    std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(sendPieceBytes, body.ContentBytes - sent));
    // substr never clips here, because patternBytes is a multiple of sendPieceBytes; a clipped
    // piece would still add n to sent. For 4.5 MiB, offsets run 0, 1, 2, 3 MiB, then 0 with 512
    // KiB.
    if (auto r = writeAll(sock, std::string_view(body.Pattern).substr(at, n)); !r) return r;
    sent += n;
  }
  return writeAll(sock, body.Tail);
}

}  // namespace quarn
