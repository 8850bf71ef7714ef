/*
 * Measures a plain loopback TCP transfer into a file, and can write and delete a file of the same
 * size beforehand. The calling thread connects, sends and waits for one answer byte, while a
 * second thread accepts, reads and writes. That thread reports through locals of loopbackCopy
 * captured by reference, with no lock: the caller reads them only after join. Failures travel as
 * text and become a failed Result once the socket is closed, the thread joined and the file
 * removed.
 */
#include "loopback_copy.h"

#include <time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

#include "http/multipart.h"
#include "platform/file_writer.h"

namespace quarn {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view copyFilePrefix = "quarn-bench-copy-";
constexpr std::string_view warmFilePrefix = "quarn-bench-warm-";
constexpr char doneByte = 'k';

double threadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  // Whole seconds plus nanoseconds: 2 s and 500000000 ns give 2.5. The clock counts the calling
  // thread alone, so both readings of a difference must come from the same thread.
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// receive takes the connection's expected bytes into a new file in dir; error text
// when anything fails. The file's path goes to written so the caller can remove it.
std::string receive(tcp::socket& sock, const fs::path& dir, std::uint64_t expected, std::uint64_t& got,
                    fs::path& written, double& cpuSeconds) {
  double cpuStart = threadCpuSeconds();
  auto out = FileWriter::createUnique(dir, copyFilePrefix);
  if (!out) return out.error();
  written = out->path();
  auto buf = std::make_unique<char[]>(spillWriteBytes);
  std::size_t filled = 0;
  // An expected count of 0 skips the loop and leaves an empty file. A peer that closes early shows
  // up as an error from read_some, which ends the wait.
  while (got < expected) {
    boost::system::error_code ec;
    std::size_t n = sock.read_some(asio::buffer(buf.get() + filled, spillWriteBytes - filled), ec);
    if (ec) return "receive: " + ec.message();
    filled += n;
    got += n;
    // Short reads gather until the buffer is full or the last byte is in, so a body of two and a
    // half buffers makes three writes. Emptying a full buffer here also keeps the next read from
    // being given zero space.
    if (filled == spillWriteBytes || got >= expected) {
      if (auto w = out->write(std::string_view(buf.get(), filled)); !w) return w.error();
      filled = 0;
    }
  }
  if (auto c = out->close(); !c) return c.error();
  cpuSeconds = threadCpuSeconds() - cpuStart;
  boost::system::error_code ec;
  // Sent only after the close succeeded, so the sender's time includes writing and closing the
  // file.
  asio::write(sock, asio::buffer(&doneByte, 1), ec);
  return ec ? "answer: " + ec.message() : std::string();
}

}  // namespace

Result<CopyTiming> loopbackCopy(const UploadBody& body, const fs::path& dir) {
  asio::io_context ioc;
  boost::system::error_code ec;
  tcp::acceptor acceptor(ioc);
  // Port 0 lets the system pick a free port; local_endpoint then tells which one to connect to.
  tcp::endpoint any(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(any.protocol(), ec);
  if (!ec) acceptor.bind(any, ec);
  if (!ec) acceptor.listen(1, ec);
  tcp::endpoint at = ec ? tcp::endpoint() : acceptor.local_endpoint(ec);
  if (ec) return fail("loopback copy: listen: " + ec.message());

  // The connection waits in the listen queue, so the receiver starts only once there
  // is one to accept and never blocks for good.
  tcp::socket sock(ioc);
  sock.connect(at, ec);
  if (ec) return fail("loopback copy: connect: " + ec.message());

  std::uint64_t got = 0;
  double cpuSeconds = 0;
  fs::path written;
  std::string receiverError;
  std::thread receiver([&] {
    tcp::socket conn(ioc);
    boost::system::error_code aec;
    acceptor.accept(conn, aec);
    receiverError =
        aec ? "accept: " + aec.message() : receive(conn, dir, body.totalBytes(), got, written, cpuSeconds);
  });

  std::string senderError;
  auto start = std::chrono::steady_clock::now();
  if (auto r = sendUpload(sock, body); !r) {
    senderError = r.error();
  } else {
    char answer = 0;
    asio::read(sock, asio::buffer(&answer, 1), ec);
    if (ec || answer != doneByte) senderError = "no answer from the receiver";
  }
  auto end = std::chrono::steady_clock::now();
  sock.close(ec);  // a receiver still reading sees the end and stops
  receiver.join();

  std::error_code rm;
  if (!written.empty()) fs::remove(written, rm);
  // The receiver's error goes first, since a receiver that gives up closes its connection and the
  // sender then fails merely as a consequence.
  if (!receiverError.empty()) return fail("loopback copy: " + receiverError);
  if (!senderError.empty()) return fail("loopback copy: " + senderError);
  return CopyTiming{std::chrono::duration<double>(end - start).count(), cpuSeconds, got};
}

Result<void> warmFreeMemory(const UploadBody& body, const fs::path& dir) {
  auto out = FileWriter::createUnique(dir, warmFilePrefix);
  if (!out) return fail("warm up: " + out.error());
  Result<void> w;
  // Repeats the pattern and cuts the last piece: 10 bytes with a 4-byte pattern go out as 4, 4 and
  // 2. A failed write ends the loop.
  for (std::uint64_t left = body.totalBytes(); left > 0 && w;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, body.Pattern.size()));
    w = out->write(std::string_view(body.Pattern).substr(0, n));
    left -= n;
  }
  auto c = out->close();
  std::error_code rm;
  fs::remove(out->path(), rm);
  if (!w) return fail("warm up: " + w.error());
  if (!c) return fail("warm up: " + c.error());
  return {};
}

}  // namespace quarn
