/* The least work one score entry costs: read the list's 101 lines, write the new
 * list to a temporary file beside it, flush that to disk and rename it over the
 * list. No ranking, no renumbering and no locking: whatever flashtool spends
 * above this is its own overhead.
 *
 *   floor LIST NAME POINTS
 *
 * The new entry replaces line 1 and the other 100 lines are written back as they
 * are. The date is written as flashtool writes it: the user's short date (%x of
 * LC_TIME), or ISO 8601 in the C and POSIX locales. On a list whose places all
 * hold NAME and POINTS entered today (how bench/run.sh prepares it) that is
 * exactly the file flashtool writes, and the file is the same after every run, so
 * every timed run does the same work. */
#include <fcntl.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { kLines = 101, kMax = 1 << 16 };

static void Die(const char* what) {
  perror(what);
  exit(1);
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: floor LIST NAME POINTS\n");
    return 2;
  }
  static char in[kMax], out[kMax + 512];
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0) Die("open");
  const ssize_t size = read(fd, in, sizeof in);
  if (size < 0) Die("read");
  close(fd);

  /* Where each of the 101 lines starts; lines end in CR LF. */
  const char* line[kLines + 1];
  const char* p = in;
  const char* const end = in + size;
  for (int i = 0; i < kLines; ++i) {
    line[i] = p;
    const char* cr = memchr(p, '\r', (size_t)(end - p));
    p = cr ? cr + 2 : end;
  }
  line[kLines] = p < end ? p : end;

  const char* locale = setlocale(LC_TIME, "");
  const int plain = locale == NULL || strcmp(locale, "C") == 0 || strcmp(locale, "POSIX") == 0 ||
                    strncmp(locale, "C.", 2) == 0;
  char date[128];
  const time_t now = time(NULL);
  strftime(date, sizeof date, plain ? "%Y-%m-%d" : "%x", localtime(&now));
  size_t n = (size_t)snprintf(out, 512, "&n1=%s&p1=%s&d1=%s\r\n", argv[2], argv[3], date);
  memcpy(out + n, line[1], (size_t)(end - line[1]));
  n += (size_t)(end - line[1]);

  char temp[4096];
  snprintf(temp, sizeof temp, "%s.floor-tmp", argv[1]);
  fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) Die("open temp");
  if (write(fd, out, n) != (ssize_t)n) Die("write");
  if (fsync(fd) != 0) Die("fsync");
  if (close(fd) != 0) Die("close");
  if (rename(temp, argv[1]) != 0) Die("rename");
  return 0;
}
