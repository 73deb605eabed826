/* Test helper for the Windows tier, run under wine next to the tool.
 *
 *   winhelper run CMDLINE_FILE
 *       Starts the process whose whole command line (program name included) is the
 *       bytes of CMDLINE_FILE, exactly as a Windows caller would write it, waits for
 *       it and exits with its exit status.
 *   winhelper hold PATH read|write|lock MILLISECONDS READY_FILE
 *       Opens PATH as another program would: a reader (others may read too), a
 *       writer (no sharing), or a run of the tool holding its lock file (no sharing,
 *       created if missing, deleted on close). Then creates READY_FILE, keeps PATH
 *       open for MILLISECONDS and closes it.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

static int Run(const char* cmdline_file) {
  HANDLE file =
      CreateFileA(cmdline_file, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  if (file == INVALID_HANDLE_VALUE) return 200;
  char cmdline[32768];
  DWORD size = 0;
  if (!ReadFile(file, cmdline, sizeof cmdline - 1, &size, NULL)) return 201;
  CloseHandle(file);
  cmdline[size] = '\0';
  STARTUPINFOA startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  if (!CreateProcessA(NULL, cmdline, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
    fprintf(stderr, "winhelper: CreateProcess failed: %lu\n", GetLastError());
    return 202;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 203;
  GetExitCodeProcess(process.hProcess, &status);
  return (int)status;
}

static int Hold(const char* path, const char* mode, const char* ms, const char* ready) {
  const int reader = strcmp(mode, "read") == 0;
  const int lock = strcmp(mode, "lock") == 0;
  HANDLE file =
      CreateFileA(path, reader ? GENERIC_READ : GENERIC_WRITE, reader ? FILE_SHARE_READ : 0, NULL,
                  lock ? OPEN_ALWAYS : OPEN_EXISTING, lock ? FILE_FLAG_DELETE_ON_CLOSE : 0, NULL);
  if (file == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "winhelper: cannot open %s: %lu\n", path, GetLastError());
    return 210;
  }
  HANDLE marker = CreateFileA(ready, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  if (marker == INVALID_HANDLE_VALUE) return 211;
  CloseHandle(marker);
  Sleep((DWORD)atoi(ms));
  CloseHandle(file);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "run") == 0) return Run(argv[2]);
  if (argc == 6 && strcmp(argv[1], "hold") == 0) return Hold(argv[2], argv[3], argv[4], argv[5]);
  fprintf(stderr, "usage: winhelper run CMDLINE_FILE | hold PATH read|write|lock MS READY_FILE\n");
  return 2;
}
