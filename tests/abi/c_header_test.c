/* The public headers as a C11 program sees them. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "tavoenergy.h"
#include "tavosample.h"

#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                      \
    }                                                                \
  } while (0)

int main(void) {
  tavo_task_sample records[2];
  CHECK(sizeof records == 816);
  CHECK(offsetof(tavo_task_sample, power.total_system) == 140);
  CHECK(offsetof(tavo_task_sample, power.task_timer_wakeups_bin_2) == 172);
  CHECK(offsetof(tavo_task_sample, wait_state.total_wait_sfi_state_time) == 232);
  CHECK(offsetof(tavo_task_sample, diskio_byteswritten) == 320);
  CHECK(offsetof(tavo_task_sample, pageins) == 328);
  CHECK(offsetof(tavo_task_sample, task_ptime) == 376);
  CHECK(offsetof(tavo_task_sample, task_pset_switches) == 384);
  CHECK(offsetof(network_usage, tx_packets) == 16);
  CHECK(offsetof(network_usage, rx_bytes) == 24);
  CHECK(TAVO_SAMPLE_NAME == 0x01 && TAVO_SAMPLE_AGE == 0x02 && TAVO_SAMPLE_CPU == 0x04 &&
        TAVO_SAMPLE_NETWORK == 0x08 && TAVO_SAMPLE_DISK == 0x10 && TAVO_SAMPLE_GPU == 0x20 &&
        TAVO_SAMPLE_WAIT == 0x80);

  /* Calls through the C linkage. */
  memset(records, 0, sizeof records);
  records[0].power.total_user = 10;
  records[1].power.total_user = 4;
  uint8_t flag = 0;
  CHECK(tavo_task_subtract(&records[0], &records[1], &records[0], &flag) == 0);
  CHECK(records[0].power.total_user == 6 && flag == 0);
  CHECK(tavo_samples_get(NULL, 0) == NULL);
  char zones[64];
  const char *source = tavo_energy_source(zones, sizeof zones);
  CHECK(source != NULL);
  CHECK(memchr(zones, '\0', sizeof zones) != NULL);
  const char *process_source = tavo_process_source();
  CHECK(process_source != NULL && (strcmp(process_source, "bpf-task-iterator") == 0 ||
                                   strcmp(process_source, "procfs") == 0));
  puts("c_header: ok");
  return 0;
}
