// Sockets and descriptors: inheritance, exclusive listening, copies from files in the
// kernel, broken pipes and the open-file limit.
//
// Thread-safe; text crosses as UTF-8 (platform/paths.h).
#pragma once

#include <chrono>
#include <cstdint>

#include "base/result.h"

namespace quarn {

// raiseOpenFileLimit lifts the soft limit on open files to the hard limit, so that
// many idle connections cannot starve the agent of descriptors; nothing to do where
// the platform has no such limit.
void raiseOpenFileLimit();

// setNoInherit keeps a socket or descriptor out of every child process.
void setNoInherit(std::intptr_t handle);

// exclusiveListen prepares a socket that is about to be bound for listening: no
// other socket may then listen on the same port (SO_EXCLUSIVEADDRUSE on Windows). On
// POSIX, where a port is never shared without asking, it allows a quick restart over
// connections left in TIME_WAIT (SO_REUSEADDR), which Windows would take as leave to
// share the port.
Result<void> exclusiveListen(std::intptr_t socket);

// sendFileToSocket copies length bytes of the file at offset to a blocking socket,
// in the kernel where the platform can (sendfile): true when it did, false when it
// cannot, so the caller copies through a buffer instead; an error when a write failed
// or the file ended early.
Result<bool> sendFileToSocket(std::intptr_t socket, std::intptr_t file, std::uint64_t offset,
                              std::uint64_t length);

// waitReadable waits up to timeout for a connected socket to have bytes to read, or
// its end: true then, false when the time ran out.
Result<bool> waitReadable(std::intptr_t socket, std::chrono::milliseconds timeout);

// wakeSocket shuts a connected socket down both ways from another thread, so that a
// read blocked on it or waitReadable returns; the socket stays open for its owner
// to close.
void wakeSocket(std::intptr_t socket);

// ignoreBrokenPipe keeps a write to a socket whose peer has gone from ending the
// process (POSIX SIGPIPE); nothing to do elsewhere.
void ignoreBrokenPipe();

}  // namespace quarn
