// The request the upload benchmark sends: one POST to /transcode whose multipart body
// holds a single file part of a chosen number of deterministic bytes.
//
// The content is one pseudo-random pattern held in memory and sent again and again, so
// a 2 GiB upload costs the client no disk reads and only the pattern's few MiB. Binary
// bytes rather than text, so the agent's delimiter search meets a "\r" as often as it
// does in real media. The loopback copy sends the very same bytes with the same
// sender. An UploadBody is made once on the main thread and only read afterwards.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quarn {

// The pattern the content repeats; a whole number of sendPieceBytes.
inline constexpr std::size_t patternBytes = 4 << 20;
// One write to the socket.
inline constexpr std::size_t sendPieceBytes = 1 << 20;

struct UploadBody {
  std::string Head;  // request line, headers, the opening boundary and the part's headers
  std::string Pattern;
  std::uint64_t ContentBytes = 0;
  std::string Tail;  // the close delimiter
  std::uint64_t totalBytes() const { return Head.size() + ContentBytes + Tail.size(); }
};

// makeUploadBody builds the request for contentBytes of content, carrying token in
// X-QUARN-Token. Fails when the pattern happens to hold the multipart delimiter.
Result<UploadBody> makeUploadBody(std::uint64_t contentBytes, std::string_view token);

// sendUpload writes the whole request to a connected blocking socket.
Result<void> sendUpload(boost::asio::ip::tcp::socket& sock, const UploadBody& body);

}  // namespace quarn
