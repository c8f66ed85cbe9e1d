/* A program built against the installed package, as a user builds one. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <tavoenergy.h>
#include <tavosample.h>

int main(void) {
  tavo_task_sample now, before, out;
  uint8_t flag = 0;
  if (tavo_sample_pid(getpid(), &before, 0, TAVO_SAMPLE_NAME | TAVO_SAMPLE_CPU | TAVO_SAMPLE_AGE) != 0)
    return 1;
  for (volatile unsigned long i = 0; i < 50000000UL; ++i) {
  }
  if (tavo_sample_pid(getpid(), &now, 0, TAVO_SAMPLE_NAME | TAVO_SAMPLE_CPU | TAVO_SAMPLE_AGE) != 0)
    return 1;
  if (tavo_task_subtract(&now, &before, &out, &flag) != 0) return 1;
  if (strcmp(out.name, "consumer") != 0) return 2;
  if (out.power.total_user + out.power.total_system == 0) return 3;
  printf("consumer: %s used %llu ns of CPU\n", out.name,
         (unsigned long long)(out.power.total_user + out.power.total_system));
  return 0;
}
