/* A process whose threads end at different times, for the exit tests: three
 * threads burn 10, 30 and 50 ms of CPU; the first two are joined, the leader
 * burns 20 ms and exits first, and the group ends with the third thread.
 * A program of its own, since a sanitizer's runtime may not start threads in
 * a child forked from the multi-threaded test. */
#include <pthread.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static int64_t thread_cpu_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void burn(int64_t ns) {
  volatile uint64_t x = 0;
  int64_t end = thread_cpu_ns() + ns;
  while (thread_cpu_ns() < end) x = x + 1;
}

static void* burn_and_end(void* ns) {
  burn(*(const int64_t*)ns);
  return NULL;
}

int main(void) {
  static const int64_t burns[3] = {10000000, 30000000, 50000000};
  pthread_t t[3];
  for (int i = 0; i < 3; ++i)
    if (pthread_create(&t[i], NULL, burn_and_end, (void*)&burns[i]) != 0) return 1;
  pthread_join(t[0], NULL);
  pthread_join(t[1], NULL);
  burn(20000000);
  pthread_detach(t[2]);
  syscall(SYS_exit, 0);
  return 0;
}
