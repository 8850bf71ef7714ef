#include "http/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <chrono>
#include <limits>
#include <functional>
#include <list>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "platform/readonly_file.h"
#include "platform/sockets.h"

namespace quarn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t drainLimit = 1 << 20;   // unread body swallowed before close
constexpr std::chrono::seconds drainTime{5};  // and for no longer than this
// How often a connection waiting for a head looks whether it has been pushed out,
// where waking its socket does not end the wait (Windows).
constexpr std::chrono::milliseconds pushOutLook{250};
// How long a connection beyond the limit waits for the one it pushed out to go.
constexpr std::chrono::seconds admitPatience{1};

using Clock = std::chrono::steady_clock;

// Slots: the connections that run, and those of them waiting for a request head,
// oldest first: a connection beyond the limit pushes out the first of these. Shared
// by the listener and every connection thread.
class Slots {
 public:
  explicit Slots(std::size_t most) : most_(most) {}

  struct Waiter {
    std::intptr_t Socket = 0;
    std::atomic<bool> PushedOut{false};
    bool Listed = false;  // in waiting_, under the lock
    std::list<Waiter*>::iterator At;
  };

  // admit takes a slot for a new connection: at once when one is free; else once the
  // connection that has waited longest for a head has been pushed out and has gone.
  // False when every connection is busy with a request.
  bool admit() QUARN_EXCLUDES(mu_) {
    const auto giveUp = Clock::now() + admitPatience;
    bool pushed = false;
    while (true) {
      {
        MutexLock lock(mu_);
        if (live_ < most_) {
          ++live_;
          return true;
        }
        if (!pushed) {
          if (waiting_.empty()) return false;
          pushOut(*waiting_.front());
          waiting_.pop_front();
          pushed = true;
        }
      }
      if (Clock::now() > giveUp) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  void release() QUARN_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    --live_;
  }
  void startWaiting(Waiter& w) QUARN_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (stopped_) w.PushedOut = true;
    if (w.PushedOut) return;
    w.At = waiting_.insert(waiting_.end(), &w);
    w.Listed = true;
  }
  // pushOutAll pushes out every connection that waits for a head, and every one that
  // starts to: the listener stops. Waking a socket does not end a wait on Windows; the
  // mark does, at its next look.
  void pushOutAll() QUARN_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    stopped_ = true;
    for (Waiter* w : waiting_) pushOut(*w);
    waiting_.clear();
  }
  // stopWaiting takes w off the list; false when it was pushed out meanwhile, its
  // socket shut down.
  bool stopWaiting(Waiter& w) QUARN_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (w.Listed) {
      waiting_.erase(w.At);
      w.Listed = false;
    }
    return !w.PushedOut;
  }

 private:
  // pushOut marks a listed waiter pushed out and wakes its socket; the caller takes it
  // off the list. Under the lock: its owner closes the socket only after it has left
  // the list.
  void pushOut(Waiter& w) QUARN_REQUIRES(mu_) {
    w.Listed = false;
    w.PushedOut = true;
    wakeSocket(w.Socket);
  }

  Mutex mu_;
  const std::size_t most_;
  std::size_t live_ QUARN_GUARDED_BY(mu_) = 0;
  std::list<Waiter*> waiting_ QUARN_GUARDED_BY(mu_);
  bool stopped_ QUARN_GUARDED_BY(mu_) = false;
};

// HeadWait: a connection's wait for its next request head, limited in time and open
// to being pushed out. The first wait starts when the connection is accepted, on the
// listener's thread: a connection whose thread has not run yet is as idle as one
// that waits, and a newcomer beyond the limit must be able to push it out.
struct HeadWait {
  HeadWait(Slots& s, std::chrono::milliseconds l, std::intptr_t socket) : Room(s), Limit(l) {
    Waiter.Socket = socket;
    Deadline = Clock::now() + Limit;
    Room.startWaiting(Waiter);
  }
  HeadWait(const HeadWait&) = delete;
  HeadWait& operator=(const HeadWait&) = delete;
  // Leaves the list where a way out skipped the end of the wait for a head (an
  // exception, or a thread that never started), before the socket goes.
  ~HeadWait() { Room.stopWaiting(Waiter); }
  Slots& Room;
  const std::chrono::milliseconds Limit;
  Slots::Waiter Waiter;
  bool Waiting = false;
  bool Accepted = true;  // the first wait, begun at the accept, has not been taken up
  Clock::time_point Deadline;
};

// socketStream is a connected socket as the exchanges read and write it.
ByteStream socketStream(tcp::socket& sock, HeadWait& head) {
  ByteStream s;
  const auto native = static_cast<std::intptr_t>(sock.native_handle());
  s.ReadSome = [&sock, &head, native](char* buf, std::size_t n) -> Result<std::size_t> {
    while (head.Waiting) {
      if (head.Waiter.PushedOut) return fail("closed for another connection");
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(head.Deadline - Clock::now());
      if (left.count() <= 0) return fail("no request head in time");
      auto ready = waitReadable(native, std::min(left, pushOutLook));
      if (!ready) return ready.failure();
      if (*ready) {
        if (head.Waiter.PushedOut) return fail("closed for another connection");
        break;
      }
    }
    beast::error_code ec;
    std::size_t got = sock.read_some(asio::buffer(buf, n), ec);
    if (ec == asio::error::eof) return std::size_t{0};
    if (ec) return fail(ec.message());
    return got;
  };
  s.Write = [&sock](std::string_view bytes) -> Result<void> {
    beast::error_code ec;
    asio::write(sock, asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec) return fail(ec.message());
    return {};
  };
  s.SendFile = [&sock](const ReadOnlyFile& f, std::uint64_t offset, std::uint64_t length) {
    return sendFileToSocket(static_cast<std::intptr_t>(sock.native_handle()), f.native(), offset, length);
  };
  s.AwaitingHead = [&head](bool waiting) {
    head.Waiting = waiting;
    if (waiting) {
      if (!std::exchange(head.Accepted, false)) {
        head.Deadline = Clock::now() + head.Limit;
        head.Room.startWaiting(head.Waiter);
      }
      return true;
    }
    return head.Room.stopWaiting(head.Waiter);
  };
  return s;
}

// closeGracefully lets the client read our last response before the socket goes:
// closing with unread request bytes pending would make the kernel reset the
// connection and could destroy the response in flight. A client that sends the rest
// slowly is not waited for long. closing is said right before the socket closes.
void closeGracefully(tcp::socket& sock, std::size_t buffered, bool unreadBody,
                     const std::function<void()>& closing) {
  beast::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  if (unreadBody && !ec) {
    const auto native = static_cast<std::intptr_t>(sock.native_handle());
    const auto giveUp = Clock::now() + drainTime;
    std::size_t drained = buffered;
    char scratch[16384];
    while (drained < drainLimit) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - Clock::now());
      if (left.count() <= 0) break;
      auto ready = waitReadable(native, left);
      if (!ready || !*ready) break;
      std::size_t n = sock.read_some(asio::buffer(scratch), ec);
      if (ec) break;
      drained += n;
    }
  }
  closing();
  sock.close(ec);
}

void serveConnection(tcp::socket sock, const Handler& handler, HeadWait& head,
                     const std::function<void()>& closing) {
  // Said before the socket closes however this ends: an exception skips the graceful
  // close, and the socket, a parameter, goes after every local.
  struct Closing {
    const std::function<void()>& Said;
    ~Closing() { Said(); }
  } closingFirst{closing};
  ByteStream stream = socketStream(sock, head);
  Connection conn(stream);
  Connection::Next next;
  do {
    next = conn.serveNext(handler);
  } while (next == Connection::Next::another);
  closeGracefully(sock, conn.buffered(), next == Connection::Next::closeUnread, closing);
}

// refuse answers a connection there is no room for, without reading it.
void refuse(tcp::socket& sock) {
  const std::string reply = plainErrorReply(503, "Service Unavailable");
  beast::error_code ec;
  asio::write(sock, asio::buffer(reply.data(), reply.size()), ec);
  sock.shutdown(tcp::socket::shutdown_send, ec);
  // What the client sent already is read first: closing over unread bytes resets the
  // connection, and the reply with it. Nothing is waited for.
  const auto native = static_cast<std::intptr_t>(sock.native_handle());
  char scratch[16384];
  for (std::size_t read = 0; !ec && read < sizeof scratch * 4;) {
    auto ready = waitReadable(native, std::chrono::milliseconds(0));
    if (!ready || !*ready) break;
    read += sock.read_some(asio::buffer(scratch), ec);
  }
  sock.close(ec);
}

bool temporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::interrupted || ec == asio::error::try_again ||
         ec == asio::error::connection_reset;
}

}  // namespace

// Connections: the threads that serve connections, so that a stop can shut their
// sockets down and join them. A thread that ends before any stop takes itself off the
// list and detaches: nothing waits for it, and nothing of it stays.
class Connections {
 public:
  // A listener that goes without a stop stops its connections all the same: a thread
  // left joinable would end the process.
  ~Connections() { stopAll(); }

  struct Entry {
    std::thread Thread;
    std::intptr_t Socket = 0;
    bool Closed = false;  // under the lock: the socket is no longer the connection's
  };
  // add runs serve on a new thread; false when the thread cannot start. serve calls
  // the closing call it is given right before it closes the socket, so that a stop
  // never shuts down a descriptor that has gone to someone else.
  bool add(std::intptr_t socket, std::function<void(const std::function<void()>&)> serve)
      QUARN_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (stopped_) return false;
    auto it = live_.insert(live_.end(), Entry{{}, socket, false});
    try {
      it->Thread = std::thread([this, it, serve = std::move(serve)] {
        serve([this, it] {
          MutexLock lock(mu_);
          it->Closed = true;
        });
        MutexLock lock(mu_);
        // After a stop the entry is the stop's, which joins the thread.
        if (stopped_) return;
        it->Thread.detach();
        live_.erase(it);
      });
    } catch (const std::system_error&) {
      live_.erase(it);
      return false;
    }
    return true;
  }
  // stopAll shuts every open connection down and joins every thread.
  void stopAll() QUARN_EXCLUDES(mu_) {
    std::list<Entry> all;
    {
      MutexLock lock(mu_);
      stopped_ = true;
      for (Entry& e : live_) {
        if (!e.Closed) wakeSocket(e.Socket);
      }
      all.swap(live_);
    }
    for (Entry& e : all) {
      if (e.Thread.joinable()) e.Thread.join();
    }
  }

 private:
  Mutex mu_;
  std::list<Entry> live_ QUARN_GUARDED_BY(mu_);
  bool stopped_ QUARN_GUARDED_BY(mu_) = false;
};

struct Listener::Impl {
  asio::io_context Ioc;
  tcp::acceptor Acceptor{Ioc};
  std::uint16_t Port = 0;
  std::shared_ptr<Slots> Room;
  std::chrono::milliseconds HeadTime{headTimeLimit};
  std::atomic<bool> Stopping{false};
  Connections Live;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;

void Listener::stop() {
  impl_->Stopping = true;
  // A connection of its own wakes the accept, which then sees the stop.
  beast::error_code ec;
  tcp::socket wake(impl_->Ioc);
  wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->Port), ec);
  wake.close(ec);
  impl_->Room->pushOutAll();
  impl_->Live.stopAll();
}
std::uint16_t Listener::port() const {
  return impl_->Port;
}

Result<std::unique_ptr<Listener>> Listener::bind(const std::string& address, std::uint16_t port,
                                                 std::size_t connections,
                                                 std::chrono::milliseconds headTime) {
  ignoreBrokenPipe();
  auto impl = std::make_unique<Impl>();
  impl->Room = std::make_shared<Slots>(connections);
  impl->HeadTime = headTime;
  std::string where = "listen tcp " + address + ":" + std::to_string(port) + ": ";
  beast::error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) return fail(where + "bad address: " + ec.message());
  tcp::endpoint ep(addr, port);
  impl->Acceptor.open(ep.protocol(), ec);
  if (ec) return fail(where + "socket: " + ec.message());
  setNoInherit(static_cast<std::intptr_t>(impl->Acceptor.native_handle()));
  // A second agent on the same port must fail to listen, never share it.
  if (auto r = exclusiveListen(static_cast<std::intptr_t>(impl->Acceptor.native_handle())); !r) {
    return fail(where + r.error());
  }
  impl->Acceptor.bind(ep, ec);
  if (ec) return fail(where + "bind: " + ec.message());
  impl->Acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(where + "listen: " + ec.message());
  impl->Port = impl->Acceptor.local_endpoint(ec).port();
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

Error Listener::serve(Handler handler) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  auto backoff = std::chrono::milliseconds(0);
  while (true) {
    tcp::socket sock(impl_->Ioc);
    beast::error_code ec;
    impl_->Acceptor.accept(sock, ec);
    if (impl_->Stopping) return fail("stopped");
    if (ec) {
      if (temporaryAcceptError(ec)) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(backoff);
        continue;
      }
      return fail("accept: " + ec.message());
    }
    backoff = std::chrono::milliseconds(0);
    setNoInherit(static_cast<std::intptr_t>(sock.native_handle()));
    sock.set_option(tcp::no_delay(true), ec);
    if (!impl_->Room->admit()) {
      refuse(sock);
      continue;
    }
    try {
      auto head = std::make_shared<HeadWait>(*impl_->Room, impl_->HeadTime,
                                             static_cast<std::intptr_t>(sock.native_handle()));
      const auto native = static_cast<std::intptr_t>(sock.native_handle());
      auto s = std::make_shared<tcp::socket>(std::move(sock));
      const bool started = impl_->Live.add(
          native, [s, shared, slots = impl_->Room, head](const std::function<void()>& closing) mutable {
            try {
              serveConnection(std::move(*s), *shared, *head, closing);
            } catch (...) {
              // A connection's failure must never end the process.
            }
            head.reset();
            slots->release();
          });
      if (!started) impl_->Room->release();
    } catch (const std::exception&) {
      // No memory to be had: the wait is off the list and the socket closes as they go
      // out of scope.
      impl_->Room->release();
    }
  }
}

}  // namespace quarn
