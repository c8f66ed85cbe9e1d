/* A process with a known appetite, for the exporter's tests:
 *   tavo_spin BURN_MS LIVE_MS  burns BURN_MS of CPU, then lives until LIVE_MS
 *                              of wall time have passed since it started;
 *   tavo_spin BURN_MS hold     burns BURN_MS of CPU, writes one byte to its
 *                              standard output, then sleeps until killed;
 *   tavo_spin forever          burns CPU until killed. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int64_t ms_of(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int main(int argc, char** argv) {
  volatile uint64_t x = 0;
  if (argc == 2 && strcmp(argv[1], "forever") == 0) {
    for (;;) x = x + 1;
  }
  if (argc != 3) return 2;
  int64_t start = ms_of(CLOCK_MONOTONIC);
  int64_t burn = atoll(argv[1]);
  while (ms_of(CLOCK_PROCESS_CPUTIME_ID) < burn) x = x + 1;
  if (strcmp(argv[2], "hold") == 0) {
    if (write(1, "x", 1) != 1) return 1;
    for (;;) pause();
  }
  int64_t live = atoll(argv[2]);
  int64_t left = live - (ms_of(CLOCK_MONOTONIC) - start);
  if (left > 0) {
    struct timespec ts = {(time_t)(left / 1000), (long)(left % 1000) * 1000000L};
    nanosleep(&ts, NULL);
  }
  return 0;
}
