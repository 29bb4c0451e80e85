// xyz_example: opens a live lidar over UDP, converts its data packets into points until the
// input ends or can no longer be read, then stops and closes the lidar.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "log.h"
#include "xyz_example.h"

namespace {

// A failed library step: the two lines of a failed condition check, then exit status 1.
__attribute__((format(printf, 3, 4), noreturn)) void step_failed(int line, const char* expression,
                                                                 const char* format, ...) {
  quor_log_print(0, 3, __FILE_NAME__, line, "@@@@@@@!!!!@@@@@@@ condition check failed: (%s)",
                 expression);
  char detail[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(detail, sizeof detail, format, ap);
  va_end(ap);
  quor_log_print(1, 3, __FILE_NAME__, line, "%s", detail);
  exit(1);
}

void sleep_10ms() {
  struct timespec request = {0, 10 * 1000 * 1000};
  struct timespec remaining;
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) {
    usage(argv[0]);
    return 0;
  }
  QUOR_LOG(QUOR_LOG_INFO, "quor_api_version %s", quor_api_version());
  QUOR_LOG(QUOR_LOG_INFO, "quor_api_build_tag %s", quor_api_build_tag());
  QUOR_LOG(QUOR_LOG_INFO, "quor_api_build_time %s", quor_api_build_time());
  quor_lidar_set_log_level(QUOR_LOG_INFO);

  LidarOption option;
  parse_command(argc, argv, &option);

  CallbackProcessor processor;

  const int handle = quor_lidar_open_live("live", option.lidar_ip.c_str(), option.lidar_port, 4,
                                          option.lidar_udp_port);
  if (!(handle > 0)) step_failed(__LINE__, "handle > 0", "cannot open lidar");

  int ret = quor_lidar_set_callbacks(
      handle,
      [](int32_t, void* ctx, uint32_t, QuorMessageLevel level, QuorMessageCode code,
         const char* text) {
        static_cast<CallbackProcessor*>(ctx)->process_message(level, code, text);
      },
      [](int32_t lidar, void* ctx, const QuorDataPacket* pkt) -> int32_t {
        QUOR_CHECK(pkt, "pkt");
        return static_cast<CallbackProcessor*>(ctx)->process_data(lidar, *pkt);
      },
      [](int32_t, void* ctx, const QuorStatusPacket* pkt) -> int32_t {
        QUOR_CHECK(pkt, "pkt");
        return static_cast<CallbackProcessor*>(ctx)->process_status(*pkt);
      },
      nullptr, &processor);
  if (!(ret == 0)) step_failed(__LINE__, "ret == 0", "set_callbacks failed %d", ret);

  ret = quor_lidar_start(handle);
  if (!(ret == 0)) step_failed(__LINE__, "ret == 0", "start failed %d", ret);

  while (!processor.done()) sleep_10ms();

  ret = quor_lidar_stop(handle);
  if (!(ret == 0)) step_failed(__LINE__, "ret == 0", "stop failed %d", ret);
  ret = quor_lidar_close(handle);
  if (!(ret == 0)) step_failed(__LINE__, "ret == 0", "close failed %d", ret);

  // A run that ended because the lidar could not be read is a failure.
  return processor.failed() ? 1 : 0;
}
