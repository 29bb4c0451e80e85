// Placeholder synchronous logger; the full logger replaces it.
#include "log.h"

#include <stdio.h>
#include <unistd.h>

const char* quor_log_header_g[10] = {"[FATAL]", "[CRITI]", "[ERROR]", "[ TEMP]", "[ WARN]",
                                     "[DEBUG]", "[ INFO]", "[TRACE]", "[DETAL]", "[     ]"};
int32_t quor_log_level_g = 6;

void quor_log_print(int level, unsigned long, const char* file, int line, const char* format, ...) {
  char msg[10000];
  va_list ap;
  va_start(ap, format);
  vsnprintf(msg, sizeof msg, format, ap);
  va_end(ap);
  if (level < 0) level = 0;
  if (level > 9) level = 9;
  dprintf(level >= 6 ? 1 : 2, "%s %s:%d %s\n", quor_log_header_g[level], file, line, msg);
}

void quor_fprintf(int fd, const char* format, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  buf[sizeof buf - 1] = 0;
  (void)!write(fd, buf, __builtin_strlen(buf));
}

void quor_check_failed(const char* expression, const char* file, int line, const char* format, ...) {
  quor_log_print(0, 3, file, line, "@@@@@@@!!!!@@@@@@@ condition check failed: (%s)", expression);
  char msg[4096];
  va_list ap;
  va_start(ap, format);
  vsnprintf(msg, sizeof msg, format, ap);
  va_end(ap);
  quor_log_print(1, 3, file, line, "%s", msg);
  abort();
}
