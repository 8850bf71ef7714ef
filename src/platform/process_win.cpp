#include "platform/process.h"

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstdint>
#include <utility>

#include "platform/child_spawn.h"
#include "platform/cmdline.h"
#include "platform/errors.h"
#include "platform/paths.h"

namespace quarn {

namespace {

// The pipe buffer asked for, as large as a Linux pipe's, so a child that writes a
// little output nobody reads yet can still finish.
constexpr DWORD pipeBuffer = 64 * 1024;

HANDLE handleOf(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

std::string lastErrorText(const std::string& step) {
  return step + ": " + systemErrorText(static_cast<int>(GetLastError()));
}

Result<NativeHandle> openNul() {
  HANDLE h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastErrorText("open NUL"));
  return NativeHandle(reinterpret_cast<std::intptr_t>(h));
}

std::wstring wide(const std::string& utf8) {
  return pathFromUtf8(utf8).native();
}

// agentJob is the job object that holds every child. Its one handle is the agent's
// and never closed, so the system closes it when the agent ends, however it ends (a
// crash, the console window closed, sign-out), and kill-on-close then ends every
// child with it. Null where it cannot be made: children then run without it.
HANDLE agentJob() {
  static const HANDLE job = [] {
    HANDLE h = CreateJobObjectW(nullptr, nullptr);
    if (!h) return HANDLE(nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(h);
      return HANDLE(nullptr);
    }
    return h;
  }();
  return job;
}

// spawnChild starts program with the three given standard handles and no other. A
// handle is inherited only when it is inheritable and named in the child's explicit
// list, so children started at the same time by other threads never take each
// other's ends. The caller closes the three right after the call.
Result<PROCESS_INFORMATION> spawnChild(const std::string& program, const std::vector<std::string>& args,
                                       HANDLE in, HANDLE out, HANDLE err) {
  HANDLE inherit[3] = {in, out, err};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attrMem(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrMem.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
    return fail(lastErrorText("attribute list"));
  }
  struct ListOwner {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~ListOwner() { DeleteProcThreadAttributeList(a); }
  } listOwner{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit,
                                 nullptr, nullptr)) {
    return fail(lastErrorText("attribute list"));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;

  std::wstring app = wide(program);
  // CreateProcessW may write into the command line, so it gets a buffer of its own.
  std::wstring line = wide(windowsCommandLine(program, args));
  std::vector<wchar_t> lineBuf(line.begin(), line.end());
  lineBuf.push_back(L'\0');

  PROCESS_INFORMATION pi{};
  for (HANDLE h : inherit) {
    if (!SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
      return fail(lastErrorText("inherit"));
    }
  }
  // No console window for the tool; the environment (nullptr) and the working
  // directory are the agent's own. Suspended until it runs below normal priority (so
  // renders give way to the user's own work) and is in the agent's job object, so
  // that not even its first instruction runs otherwise. The priority is set rather
  // than asked for at creation, which Wine ignores.
  BOOL ok = CreateProcessW(app.c_str(), lineBuf.data(), nullptr, nullptr, TRUE,
                           CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED, nullptr,
                           nullptr, &si.StartupInfo, &pi);
  if (!ok) {
    int code = static_cast<int>(GetLastError());
    return systemError("CreateProcess " + program, code);
  }
  (void)SetPriorityClass(pi.hProcess, BELOW_NORMAL_PRIORITY_CLASS);
  if (HANDLE job = agentJob()) (void)AssignProcessToJobObject(job, pi.hProcess);
  if (ResumeThread(pi.hThread) == static_cast<DWORD>(-1)) {
    int code = static_cast<int>(GetLastError());
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return systemError("CreateProcess " + program, code);
  }
  return pi;
}

// fileTimeUnits: the 100 ns units a FILETIME counts in two 32-bit halves.
std::uint64_t fileTimeUnits(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// underWine: whether the agent runs under Wine, whose GetProcessTimes does not give
// another process's times (Wine 8 answers with figures that grow with the caller's own
// work, and leave out the running threads'), while each thread's own times are right.
bool underWine() {
  static const bool wine = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

// liveThreadsTime is the kernel and user time of the threads of process id that still
// run, in 100 ns units; 0 when they cannot be listed. What ended threads used is not
// in it.
std::uint64_t liveThreadsTime(DWORD id) {
  if (id == 0) return 0;
  // A failed snapshot is INVALID_HANDLE_VALUE, which NativeHandle holds as none.
  NativeHandle snap(reinterpret_cast<std::intptr_t>(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0)));
  if (snap.get() == noHandle) return 0;
  std::uint64_t sum = 0;
  THREADENTRY32 t{};
  t.dwSize = sizeof t;
  for (BOOL more = Thread32First(handleOf(snap.get()), &t); more;
       more = Thread32Next(handleOf(snap.get()), &t)) {
    if (t.th32OwnerProcessID != id) continue;
    HANDLE opened = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, t.th32ThreadID);
    if (!opened) continue;
    NativeHandle thread(reinterpret_cast<std::intptr_t>(opened));
    FILETIME created, exited, kernel, user;
    if (GetThreadTimes(opened, &created, &exited, &kernel, &user))
      sum += fileTimeUnits(kernel) + fileTimeUnits(user);
  }
  return sum;
}

}  // namespace

void closeNative(std::intptr_t h) {
  CloseHandle(handleOf(h));
}

Result<Pipe> makePipe() {
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, nullptr, pipeBuffer)) return fail(lastErrorText("pipe"));
  return Pipe{NativeHandle(reinterpret_cast<std::intptr_t>(r)),
              NativeHandle(reinterpret_cast<std::intptr_t>(w))};
}

Result<std::intptr_t> spawnProcess(const std::string& program, const std::vector<std::string>& args,
                                   std::intptr_t out, std::intptr_t err) {
  auto nul = openNul();
  if (!nul) return nul.failure();
  auto pi = spawnChild(program, args, handleOf(nul->get()), handleOf(out), handleOf(err));
  if (!pi) return pi.failure();
  CloseHandle(pi->hThread);
  return reinterpret_cast<std::intptr_t>(pi->hProcess);
}

void awaitExit(std::intptr_t process) {
  WaitForSingleObject(handleOf(process), INFINITE);
}

// A child without a console cannot be asked to stop, so it is ended at once.
void signalProcess(std::intptr_t process, bool) {
  TerminateProcess(handleOf(process), 1);
}

int reapProcess(std::intptr_t process) {
  HANDLE h = handleOf(process);
  DWORD code = 0;
  int status = -1;
  if (WaitForSingleObject(h, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(h, &code)) {
    status = static_cast<int>(code);
  }
  CloseHandle(h);
  return status;
}

std::optional<std::chrono::nanoseconds> processCpuTime(std::intptr_t process) {
  std::uint64_t total = 0;
  if (underWine()) {
    total = liveThreadsTime(GetProcessId(handleOf(process)));
  } else {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(handleOf(process), &created, &exited, &kernel, &user)) return std::nullopt;
    total = fileTimeUnits(kernel) + fileTimeUnits(user);
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total * 100));
}

Result<std::size_t> OutStream::read(char* buf, std::size_t n) {
  DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  DWORD got = 0;
  if (ReadFile(handleOf(h_), buf, want, &got, nullptr)) return static_cast<std::size_t>(got);
  // The child (the only holder of the writing end) has gone: end of stream.
  if (GetLastError() == ERROR_BROKEN_PIPE) return std::size_t{0};
  return fail(lastErrorText("read"));
}

}  // namespace quarn
