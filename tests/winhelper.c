/* Test helper for the Windows tier, run under wine next to the tool.
 *
 *   winhelper run CMDLINE_FILE
 *       Starts the process whose whole command line (program name included) is the
 *       bytes of CMDLINE_FILE, exactly as a Windows caller would write it, waits for
 *       it and exits with its exit status.
 *   winhelper runw CMDLINE_FILE
 *       The same with a UTF-8 file, started through the wide functions: for
 *       arguments that the ANSI code page cannot hold.
 *   winhelper hold PATH MODE MILLISECONDS READY_FILE
 *       Opens PATH as another program would, creates READY_FILE, keeps PATH open
 *       until READY_FILE is removed (by the test, once it has seen what it waits
 *       for), at most for MILLISECONDS, and closes it. MODE is
 *         read         a reader that lets others read too
 *         write        a writer that shares nothing
 *         lock         a run of the tool holding its lock file (no sharing,
 *                      created if missing, deleted on close)
 *       or ACCESS/SHARE: ACCESS from the letters r (read), w (write), d (delete),
 *       SHARE from the same letters or "-" for none, e.g. "rd/r" or "r/rwd".
 *   winhelper scan PATH SHARE MILLISECONDS READY_FILE
 *       A virus scanner: creates READY_FILE, then tries for MILLISECONDS to open
 *       PATH for reading with SHARE (letters as above) and, once it has it, keeps
 *       it open until MILLISECONDS have passed since the start. Exits 0 when it
 *       had the file open, 1 when it never got it.
 *   winhelper attrib PATH HEX
 *       Sets the attributes of PATH (FILE_ATTRIBUTE_* bits, hexadecimal).
 *   winhelper rules PATH
 *       Writes the access rules (the DACL) of PATH in the system's text form.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>
/* after windows.h, which it needs */
#include <sddl.h>

static int ReadWhole(const char* path, char* buffer, DWORD size, DWORD* used) {
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  if (file == INVALID_HANDLE_VALUE) return 0;
  const BOOL ok = ReadFile(file, buffer, size - 1, used, NULL);
  CloseHandle(file);
  buffer[*used] = '\0';
  return ok;
}

static int Wait(HANDLE process) {
  WaitForSingleObject(process, INFINITE);
  DWORD status = 203;
  GetExitCodeProcess(process, &status);
  return (int)status;
}

static int Run(const char* cmdline_file) {
  char cmdline[32768];
  DWORD size = 0;
  if (!ReadWhole(cmdline_file, cmdline, sizeof cmdline, &size)) return 200;
  STARTUPINFOA startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  if (!CreateProcessA(NULL, cmdline, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
    fprintf(stderr, "winhelper: CreateProcess failed: %lu\n", GetLastError());
    return 202;
  }
  return Wait(process.hProcess);
}

static int RunWide(const char* cmdline_file) {
  char utf8[32768];
  static WCHAR cmdline[32768];
  DWORD size = 0;
  if (!ReadWhole(cmdline_file, utf8, sizeof utf8, &size)) return 200;
  if (MultiByteToWideChar(CP_UTF8, 0, utf8, -1, cmdline, 32768) == 0) return 201;
  STARTUPINFOW startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  if (!CreateProcessW(NULL, cmdline, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
    fprintf(stderr, "winhelper: CreateProcessW failed: %lu\n", GetLastError());
    return 202;
  }
  return Wait(process.hProcess);
}

static DWORD Letters(const char* text, const char* end, DWORD r, DWORD w, DWORD d) {
  DWORD bits = 0;
  for (; text < end; ++text) {
    if (*text == 'r') bits |= r;
    if (*text == 'w') bits |= w;
    if (*text == 'd') bits |= d;
  }
  return bits;
}

static DWORD Share(const char* text) {
  return Letters(text, text + strlen(text), FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_DELETE);
}

static int Ready(const char* ready) {
  HANDLE marker = CreateFileA(ready, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  if (marker == INVALID_HANDLE_VALUE) return 0;
  CloseHandle(marker);
  return 1;
}

static int Hold(const char* path, const char* mode, const char* ms, const char* ready) {
  DWORD access, share, disposition = OPEN_EXISTING, flags = 0;
  const char* slash = strchr(mode, '/');
  if (strcmp(mode, "read") == 0) {
    access = GENERIC_READ;
    share = FILE_SHARE_READ;
  } else if (strcmp(mode, "write") == 0) {
    access = GENERIC_WRITE;
    share = 0;
  } else if (strcmp(mode, "lock") == 0) {
    access = GENERIC_WRITE;
    share = 0;
    disposition = OPEN_ALWAYS;
    flags = FILE_FLAG_DELETE_ON_CLOSE;
  } else if (slash != NULL) {
    access = Letters(mode, slash, GENERIC_READ, GENERIC_WRITE, DELETE);
    share = Share(slash + 1);
  } else {
    return 2;
  }
  HANDLE file = CreateFileA(path, access, share, NULL, disposition, flags, NULL);
  if (file == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "winhelper: cannot open %s: %lu\n", path, GetLastError());
    return 210;
  }
  if (!Ready(ready)) return 211;
  const DWORD start = GetTickCount();
  const DWORD limit = (DWORD)atoi(ms);
  while (GetFileAttributesA(ready) != INVALID_FILE_ATTRIBUTES && GetTickCount() - start < limit) {
    Sleep(2);
  }
  CloseHandle(file);
  return 0;
}

static int Scan(const char* path, const char* share, const char* ms, const char* ready) {
  const DWORD start = GetTickCount();
  const DWORD limit = (DWORD)atoi(ms);
  if (!Ready(ready)) return 211;
  HANDLE file = INVALID_HANDLE_VALUE;
  while (file == INVALID_HANDLE_VALUE && GetTickCount() - start < limit) {
    file = CreateFileA(path, GENERIC_READ, Share(share), NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) Sleep(1);
  }
  if (file == INVALID_HANDLE_VALUE) return 1;
  const DWORD spent = GetTickCount() - start;
  if (spent < limit) Sleep(limit - spent);
  CloseHandle(file);
  return 0;
}

static int Rules(const char* path) {
  static char descriptor[65536];
  DWORD needed = 0;
  if (!GetFileSecurityA(path, DACL_SECURITY_INFORMATION, descriptor, sizeof descriptor, &needed)) {
    fprintf(stderr, "winhelper: cannot read the rules of %s: %lu\n", path, GetLastError());
    return 230;
  }
  char* text = NULL;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorA(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, NULL)) {
    return 231;
  }
  printf("%s\n", text);
  LocalFree(text);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "run") == 0) return Run(argv[2]);
  if (argc == 3 && strcmp(argv[1], "runw") == 0) return RunWide(argv[2]);
  if (argc == 6 && strcmp(argv[1], "hold") == 0) return Hold(argv[2], argv[3], argv[4], argv[5]);
  if (argc == 6 && strcmp(argv[1], "scan") == 0) return Scan(argv[2], argv[3], argv[4], argv[5]);
  if (argc == 4 && strcmp(argv[1], "attrib") == 0) {
    return SetFileAttributesA(argv[2], strtoul(argv[3], NULL, 16)) ? 0 : 220;
  }
  if (argc == 3 && strcmp(argv[1], "rules") == 0) return Rules(argv[2]);
  fprintf(stderr,
          "usage: winhelper run|runw CMDLINE_FILE | hold PATH MODE MS READY_FILE"
          " | scan PATH SHARE MS READY_FILE | attrib PATH HEX | rules PATH\n");
  return 2;
}
