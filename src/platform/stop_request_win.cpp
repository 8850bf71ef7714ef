#include <windows.h>

#include <atomic>
#include <utility>

#include "platform/errors.h"
#include "platform/stop_request.h"

namespace quarn {

namespace {

std::function<void()> stopOnce;
std::atomic<bool> stopStarted{false};

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The handler's own thread: the process lives until it returns, so the stop is
      // done here. A second event waits for the first one's stop to end the process.
      if (!stopStarted.exchange(true)) {
        stopOnce();
      } else {
        Sleep(INFINITE);
      }
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

Result<void> onStopRequest(std::function<void()> stop) {
  stopOnce = std::move(stop);
  if (!SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
    return systemError("SetConsoleCtrlHandler", static_cast<int>(GetLastError()));
  }
  return {};
}

}  // namespace quarn
