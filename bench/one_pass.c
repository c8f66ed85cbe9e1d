/* One whole-system pass as a command of its own: what a fresh process pays
 * for its first sample of every group but network, nothing cached. Prints
 * the number of records. */
#include <stdio.h>

#include "tavosample.h"

int main(void) {
  tavo_samples* set = tavo_samples_init(TAVO_SAMPLE_ALL & ~TAVO_SAMPLE_NETWORK);
  if (set == NULL) return 1;
  int32_t records = tavo_samples_sample(set);
  tavo_samples_destroy(set);
  if (records < 0) return 1;
  printf("%d\n", (int)records);
  return 0;
}
