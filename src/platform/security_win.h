// Owner-only access for what the agent creates on Windows (the token file, job
// folders, spill files): the owner and the system get full access, nobody else, and
// nothing is inherited from the parent folder. The counterpart of POSIX 0600/0700.
//
// Windows only; included by platform/*_win.cpp alone. <windows.h> stays out of headers,
// so the security attributes are named by their forward-declared structure. Each
// PrivateSecurity is used on one thread for one creation call.
#pragma once

#include <memory>

struct _SECURITY_ATTRIBUTES;

namespace quarn {

class PrivateSecurity {
 public:
  PrivateSecurity();
  ~PrivateSecurity();
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;

  // attributes are the ones to create with (handle not inheritable); null when the
  // descriptor could not be made, and then GetLastError tells why. A caller never
  // falls back to the folder's default access for a private file.
  _SECURITY_ATTRIBUTES* attributes() const { return sa_.get(); }

 private:
  std::unique_ptr<_SECURITY_ATTRIBUTES> sa_;
};

}  // namespace quarn
