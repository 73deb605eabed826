#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdint>
#include <mutex>

#include "platform/launch.h"
#include "platform/win32_text.h"

namespace flashtool {

std::filesystem::path ProgramPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    // A full buffer may hold a cut name (XP does not say so with an error).
    if (n < path.size() - 1) {
      path.resize(n);
      return std::filesystem::path(path);
    }
    path.resize(path.size() * 2);
  }
}

std::vector<std::string> ProgramArguments(int, char**) {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return args;
  for (int i = 1; i < count; ++i) args.push_back(Narrow(CP_UTF8, wide[i]));
  LocalFree(wide);
  return args;
}

// The console calls the handler on a thread of its own. Ctrl+Break keeps its
// default: the process ends.
namespace {
std::mutex g_stop_mutex;
std::function<void()>* g_on_stop = nullptr;
// Set once the StopRequests is gone: the program has finished what it was doing.
HANDLE g_finished = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  // After these the system ends the process as soon as the handler returns.
  const bool ending =
      event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  if (event != CTRL_C_EVENT && !ending) return FALSE;
  HANDLE finished = nullptr;
  {
    const std::lock_guard lock(g_stop_mutex);
    if (!g_on_stop) return FALSE;
    (*g_on_stop)();
    finished = g_finished;
  }
  if (ending) WaitForSingleObject(finished, StopRequests::kCloseWaitMs);
  return TRUE;
}
}  // namespace

struct StopRequests::State {
  std::function<void()> on_stop;
};

StopRequests::StopRequests(std::function<void()> on_stop) : state_(std::make_unique<State>()) {
  state_->on_stop = std::move(on_stop);
  const std::lock_guard lock(g_stop_mutex);
  // Made once and kept: a handler may still wait on it after this object is gone.
  if (!g_finished) g_finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ResetEvent(g_finished);
  g_on_stop = &state_->on_stop;
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

StopRequests::~StopRequests() {
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  {
    const std::lock_guard lock(g_stop_mutex);
    g_on_stop = nullptr;
  }
  // A handler waiting for a closing console returns now and the system ends the
  // process: only once nothing is left to do.
  SetEvent(g_finished);
}

Utf8Console::Utf8Console() : previous_(GetConsoleOutputCP()) {
  // 0: no console (output redirected everywhere), nothing to set.
  if (previous_ != 0) SetConsoleOutputCP(CP_UTF8);
}

Utf8Console::~Utf8Console() {
  if (previous_ != 0) SetConsoleOutputCP(previous_);
}

bool InOwnConsoleWindow() {
  // A command prompt shares its console with the programs it starts.
  DWORD processes[2];
  return GetConsoleProcessList(processes, 2) == 1;
}

namespace {

// Windows' own words for the Winsock errors listening can meet, for a system whose
// message table lacks them (wine's does).
constexpr struct {
  int code;
  const char* words;
} kWinsockWords[] = {
    {10013,
     "An attempt was made to access a socket in a way forbidden by its access "
     "permissions."},
    {10047, "An address incompatible with the requested protocol was used."},
    {10048,
     "Only one usage of each socket address (protocol/network address/port) is "
     "normally permitted."},
    {10049, "The requested address is not valid in its context."},
    {10050, "A socket operation encountered a dead network."},
    {10055,
     "An operation on a socket could not be performed because the system lacked "
     "sufficient buffer space or because a queue was full."},
    {10093, "Either the application has not called WSAStartup, or WSAStartup failed."},
};

}  // namespace

std::string SystemErrorText(int code) {
  // Winsock's codes (10000 and up) are in Windows' message table too.
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string words = n ? Narrow(CP_UTF8, std::wstring_view(text, n)) : std::string();
  LocalFree(text);
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ')) {
    words.pop_back();
  }
  if (words.empty()) {
    for (const auto& known : kWinsockWords) {
      if (known.code == code) return known.words;
    }
  }
  return words;
}

std::string OpenInBrowser(const std::string& url, std::function<void(const std::string&)>) {
  const std::wstring wide = Widen(CP_UTF8, url);
  const auto result = reinterpret_cast<std::intptr_t>(
      ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result > 32) return {};
  // Values up to 32 are the shell's error codes, most of them system error codes.
  const std::string reason = SystemErrorText(static_cast<int>(result));
  return "the shell could not open it (error " + std::to_string(result) +
         (reason.empty() ? ")" : ": " + reason + ")");
}

std::uint64_t RaiseDescriptorLimit() { return 0; }

}  // namespace flashtool
