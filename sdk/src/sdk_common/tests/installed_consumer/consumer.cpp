// A C++ program of the installed library.
#include <cstdio>
#include "quor_lidar_api.h"
#include "layout.h"

#define PRINT(expr) std::printf("%s = %ld\n", #expr, (long)(expr));
int main(void) {
  std::printf("version %s\n", quor_api_version());
  QUOR_LAYOUT(PRINT)
  return 0;
}
