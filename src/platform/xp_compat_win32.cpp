// Linked into each Windows program itself (from a library it would come too late).
// The static thread library of mingw's posix-thread compilers, which the 32-bit C++
// run-time pulls in even where the program starts no thread, calls GetTickCount64,
// which Windows XP lacks: its import is answered here instead of by kernel32, with
// the system's own function where there is one and a count built from GetTickCount
// on XP.
#include <windows.h>

#include <atomic>
#include <cstdint>

namespace {

ULONGLONG WINAPI TickCount64() {
  using Function = ULONGLONG(WINAPI*)();
  static const auto native = reinterpret_cast<Function>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTickCount64")));
  if (native) return native();
  // GetTickCount wraps after 49.7 days; each wrap seen adds 2^32. The last value
  // and the wraps are kept in one word so that threads agree on them.
  static std::atomic<std::uint64_t> last{0};
  std::uint64_t seen = last.load();
  for (;;) {
    const std::uint32_t now = GetTickCount();
    std::uint64_t wraps = seen >> 32;
    if (now < static_cast<std::uint32_t>(seen)) ++wraps;
    const std::uint64_t next = (wraps << 32) | now;
    if (last.compare_exchange_weak(seen, next)) return next;
  }
}

}  // namespace

// The import address entry the thread library's calls go through.
#ifdef _WIN64
extern "C" ULONGLONG(WINAPI* flashtool_get_tick_count_64)() asm("__imp_GetTickCount64");
#else
extern "C" ULONGLONG(WINAPI* flashtool_get_tick_count_64)() asm("__imp__GetTickCount64@0");
#endif
ULONGLONG(WINAPI* flashtool_get_tick_count_64)() = TickCount64;
