/* A program built against the installed package, as a user builds one. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <tavoenergy.h>
#include <tavosample.h>

#define FLAVORS (TAVO_SAMPLE_NAME | TAVO_SAMPLE_CPU | TAVO_SAMPLE_AGE)

/* CPU seconds this process has used, by the C library's own clock. */
static double cpu_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(void) {
  tavo_task_sample now, before, out;
  uint8_t flag = 0;
  if (tavo_sample_pid(getpid(), &before, 0, FLAVORS) != 0) return 1;
  /* CPU time grows in clock ticks and a loaded machine may not run us for a
   * while: burn until the reading shows growth. The bound is CPU time, not
   * wall time, so a starved run waits instead of failing; 2 s of CPU with no
   * growth shown is a fault. */
  const double give_up = cpu_seconds() + 2.0;
  do {
    for (volatile unsigned long i = 0; i < 5000000UL; ++i) {
    }
    if (tavo_sample_pid(getpid(), &now, 0, FLAVORS) != 0) return 1;
    if (tavo_task_subtract(&now, &before, &out, &flag) != 0) return 1;
  } while (out.power.total_user + out.power.total_system == 0 && cpu_seconds() < give_up);
  if (strcmp(out.name, "consumer") != 0) return 2;
  if (out.power.total_user + out.power.total_system == 0) return 3;
  printf("consumer: %s used %llu ns of CPU\n", out.name,
         (unsigned long long)(out.power.total_user + out.power.total_system));
  return 0;
}
