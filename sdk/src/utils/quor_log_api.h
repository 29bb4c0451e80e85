// What an application of the library needs of the logger: the levels and the callback
// type. The logger itself (log.h) is internal to the library.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// C has no enumerations with a fixed underlying type: there the level is an int32_t, with
// the same constants.
#ifdef __cplusplus
typedef enum QuorLogLevel : int32_t {
#else
typedef int32_t QuorLogLevel;
enum QuorLogLevel {
#endif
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
#ifdef __cplusplus
} QuorLogLevel;
#else
};
#endif

// Receives the time text, the header without its level tag (it starts with the blank
// before the thread id) and the message without its trailing newline; all borrowed.
typedef void (*QuorLogCallback)(void* ctx, QuorLogLevel level, const char* time,
                                const char* header, const char* message);

#ifdef __cplusplus
}
#endif
