// Process-wide logger: level tags, the record line format, terminal/file/callback sinks,
// condition checks and the crash-signal hook.
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum QuorLogLevel : int32_t {
  QUOR_LOG_FATAL = 0,
  QUOR_LOG_CRITI = 1,
  QUOR_LOG_ERROR = 2,
  QUOR_LOG_TEMP = 3,
  QUOR_LOG_WARN = 4,
  QUOR_LOG_DEBUG = 5,
  QUOR_LOG_INFO = 6,
  QUOR_LOG_TRACE = 7,
  QUOR_LOG_DETAL = 8,
  QUOR_LOG_NONE = 9,
} QuorLogLevel;

// Receives the time text, the header without its level tag (it starts with the blank
// before the thread id) and the message without its trailing newline; all borrowed.
typedef void (*QuorLogCallback)(void* ctx, QuorLogLevel level, const char* time,
                                const char* header, const char* message);

extern const char* quor_log_header_g[10];
extern int32_t quor_log_level_g;

void quor_log_print(int level, unsigned long flags, const char* file, int line,
                    const char* format, ...) __attribute__((format(printf, 5, 6)));
void quor_fprintf(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes the two condition-check lines (whatever the threshold) and aborts.
void quor_check_failed(const char* expression, const char* file, int line,
                       const char* format, ...) __attribute__((format(printf, 4, 5), noreturn));

#ifdef __cplusplus
}
#endif

#ifndef __FILE_NAME__
#define __FILE_NAME__ __FILE__
#endif

// Every call site compares with the threshold itself and passes flags 3.
#define QUOR_LOG(level, ...)                                                  \
  do {                                                                        \
    if (quor_log_level_g >= (int)(level))                                     \
      quor_log_print((int)(level), 3, __FILE_NAME__, __LINE__, __VA_ARGS__);  \
  } while (0)

#define QLOG_ERROR(...) QUOR_LOG(2, __VA_ARGS__)
#define QLOG_WARN(...) QUOR_LOG(4, __VA_ARGS__)
#define QLOG_INFO(...) QUOR_LOG(6, __VA_ARGS__)

// Broken invariant: "@@@@@@@!!!!@@@@@@@ condition check failed: (<expr>)" at level 0,
// the detail line at level 1, then abort().
#define QUOR_CHECK(expr, ...)                                                 \
  do {                                                                        \
    if (__builtin_expect(!(expr), 0))                                         \
      quor_check_failed(#expr, __FILE_NAME__, __LINE__, __VA_ARGS__);         \
  } while (0)

#ifdef __cplusplus
namespace quorvane {
class RotateLogFile;
class AsyncLogManager;
}  // namespace quorvane
#endif
