// The yardstick for the upload figure: what this machine manages when the same bytes
// only travel over loopback TCP into a file, with nothing in between.
//
// loopbackCopy starts a receiver thread that accepts one connection on 127.0.0.1 (an
// ephemeral port), writes everything it reads into a new file in dir in writes of
// spillWriteBytes, as the agent's spill path does, closes the file and answers one
// byte. The calling thread sends body with the upload's own sender and times from its
// first byte to that answer, as the upload is timed up to the agent's reply. The file
// is removed before loopbackCopy returns; the thread is joined on every path.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "upload_body.h"

namespace quarn {

struct CopyTiming {
  double Seconds = 0;
  double ReceiverCpuSeconds = 0;  // the receiver thread's processor time
  std::uint64_t Bytes = 0;        // what the receiver wrote to its file
};

Result<CopyTiming> loopbackCopy(const UploadBody& body, const std::filesystem::path& dir);

// warmFreeMemory writes as many bytes as body holds into a file in dir and removes it
// again, untimed. On a virtual machine that hands free memory back to its host after a
// few idle seconds, the page cache of a transfer that follows at once comes from
// memory the host still backs; without it, whichever transfer came after a pause paid
// for the host's page faults, several times the cost of the copy itself.
Result<void> warmFreeMemory(const UploadBody& body, const std::filesystem::path& dir);

}  // namespace quarn
