// A C99 program of the installed library.
#include <stdio.h>
#include "quor_lidar_api.h"
#include "layout.h"

#define PRINT(expr) printf("%s = %ld\n", #expr, (long)(expr));
int main(void) {
  printf("version %s\n", quor_api_version());
  QUOR_LAYOUT(PRINT)
  return 0;
}
