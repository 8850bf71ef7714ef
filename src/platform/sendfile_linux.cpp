/*
 * Sends a file range to a socket through Linux sendfile, looping because one call may send less
 * than asked.
 */
#include <sys/sendfile.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/sockets.h"

namespace quarn {

Result<bool> sendFileToSocket(std::intptr_t socket, std::intptr_t file, std::uint64_t offset,
                              std::uint64_t length) {
  off_t off = static_cast<off_t>(offset);
  bool sent = false;
  while (length > 0) {
    std::size_t chunk = length > (1u << 30) ? (1u << 30) : static_cast<std::size_t>(length);
    // The kernel advances off by the bytes sent, so the next round resumes there.
    ssize_t n = ::sendfile(static_cast<int>(socket), static_cast<int>(file), &off, chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // Once bytes have gone out, false would make the caller send them twice.
      if (!sent && (errno == EINVAL || errno == ENOSYS)) return false;  // not a sendfile pair
      return systemError("write", errno);
    }
    if (n == 0) return fail("file ended early");  // the file shrank under us
    sent = true;
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace quarn
