#include "platform/security_win.h"

#include <windows.h>
#include <sddl.h>

#include <string>
#include <vector>

namespace quarn {

namespace {

// userSid is the running user's security identifier as text ("S-1-5-21-…"), empty
// when it cannot be read. The user is named explicitly rather than as "owner
// rights": the owner of a new object can be the Administrators group, and Wine maps
// only an entry for the user itself onto the file's Unix permissions.
std::wstring readUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  std::wstring text;
  if (size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    wchar_t* s = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &s)) {
      text = s;
      LocalFree(s);
    }
  }
  CloseHandle(token);
  return text;
}

const std::wstring& userSid() {
  static const std::wstring sid = readUserSid();
  return sid;
}

}  // namespace

PrivateSecurity::PrivateSecurity() {
  const std::wstring& user = userSid();
  if (user.empty()) {
    SetLastError(ERROR_NO_SUCH_USER);
    return;
  }
  // D:P protects the list from the folder's inheritable entries; SY is the system.
  std::wstring sddl = L"D:P(A;;FA;;;" + user + L")(A;;FA;;;SY)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return;
  }
  sa_ = std::make_unique<SECURITY_ATTRIBUTES>();
  sa_->nLength = sizeof(SECURITY_ATTRIBUTES);
  sa_->lpSecurityDescriptor = sd;
  sa_->bInheritHandle = FALSE;
}

PrivateSecurity::~PrivateSecurity() {
  if (sa_) LocalFree(sa_->lpSecurityDescriptor);
}

}  // namespace quarn
