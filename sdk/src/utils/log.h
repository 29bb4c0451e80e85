// Process-wide logger: level tags, the record line format, terminal/file/callback sinks,
// condition checks and the crash-signal hook.
#pragma once

#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>

#include "quor_log_api.h"

#ifdef __cplusplus
extern "C" {
#endif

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

// Broken invariant: "@@@@@@@!!!!@@@@@@@ condition check failed: (<expr>)" at level 0,
// the detail line at level 1, then abort().
#define QUOR_CHECK(expr, ...)                                                 \
  do {                                                                        \
    if (__builtin_expect(!(expr), 0))                                         \
      quor_check_failed(#expr, __FILE_NAME__, __LINE__, __VA_ARGS__);         \
  } while (0)

#ifdef __cplusplus
#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace quorvane {
class RotateLogFile;
class AsyncLogManager;

// One formatted record. A record built by log_v lives on the caller's stack and
// leaves `text` empty; a queued copy keeps its three texts in `text`.
struct logContextInfo {
  int32_t level;
  const char* time_txt;
  int32_t time_len;
  const char* header_txt;  // tag, blank, thread id, blank, file:line
  int32_t tag_len;
  int32_t header_len;
  const char* msg_txt;
  int32_t msg_len;
  char text[];
};

// A log file of bounded size with numbered backups: path, path.1 (newest) ...
// path.(rotate_num - 1). A record is never split; the record that reaches the limit closes
// the file and the next one rotates. Inactive (never opened) with an empty path, a rotate
// number of 0 or a maximum size of 0.
class RotateLogFile {
  friend class RotateLogFileTestSeam;

 public:
  RotateLogFile(const char* path, unsigned rotate_num, unsigned long max_size);
  ~RotateLogFile();
  RotateLogFile(const RotateLogFile&) = delete;
  RotateLogFile& operator=(const RotateLogFile&) = delete;

  void write(const logContextInfo& record);

 private:
  // Makes sure a current file is open, rotating a full one: 0 open, -1 inactive, -2 cannot
  // open, -3 cannot find its length. The caller holds the lock (write does).
  int log_rotate_();

 public:
  bool is_open();
  uint64_t size();

 private:
  bool inactive_() const;

  std::mutex lock_;
  int32_t fd_ = -1;
  uint64_t size_ = 0;
  std::string path_;
  uint32_t rotate_num_;
  uint64_t max_size_;
};

class QuorLog {
 public:
  static QuorLog& get_instance();

  // Formats one record and hands it to the sinks. 0 after dispatch, -1 when the heap
  // buffer of a long message cannot be had (nothing is written then).
  int log_v(QuorLogLevel level, unsigned long flags, const char* file, int line,
            const char* format, va_list args);

  // One gather write of a record: time, blank, header, blank, message, newline.
  static int log_printv(int fd, const logContextInfo& record);

  // Output fd (levels 6+), error fd (levels 0-5), main log file, error log file, callback,
  // asynchronous flag. A negative fd switches its stream off; a null or empty path keeps
  // the current file.
  void set_logs(int out_fd, int err_fd, const char* log_path, unsigned log_rotate_num,
                unsigned long log_max_size, const char* err_log_path, unsigned err_rotate_num,
                unsigned long err_max_size, QuorLogCallback callback, void* ctx, bool async);
  // Replaces the callback and its context together: 0, or -1 (nothing changed, one line on
  // the error stream) when called from inside a log callback or on the asynchronous writer's
  // thread, where waiting for the callback lock or for the writer could never end.
  int set_logs_callback(QuorLogCallback callback, void* ctx);

  static void setup_sig_handler();
  void asynclog_info();

  // While set on a thread, the records that thread logs through quor_log_print are left
  // out (condition-check lines are still written): a loop that repeats a pass without
  // result logs the pass's lines once per outage instead of once per pass. Returns the
  // previous setting.
  static bool set_thread_quiet(bool quiet);

  // Job callback of the asynchronous writer: writes a queued record (process true) and
  // releases its buffer in every case.
  static int process(void* job, void* ctx, bool process);

 private:
  // Writes a record to the terminal, the log files and the callback, in that order.
  void write_sinks_(const logContextInfo& record);

 public:
  static struct sigaction newdisp;
  static struct sigaction olddisp_segv;
  static struct sigaction olddisp_bus;
  static struct sigaction olddisp_fpe;

 private:
  QuorLog();
  ~QuorLog();
  QuorLog(const QuorLog&) = delete;
  QuorLog& operator=(const QuorLog&) = delete;

  void write_terminal_(const logContextInfo& record);
  void write_files_(const logContextInfo& record);
  void write_callback_(const logContextInfo& record);
  // One level-2 record to the error stream only (no files, no callback).
  void write_error_stream_(int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // True on the asynchronous writer's worker thread.
  bool on_async_writer_();
  // Hands a record to the asynchronous writer; false when logging is synchronous (or
  // the caller is the writer itself), and the caller then writes it.
  bool dispatch_async_(const logContextInfo& record, unsigned long flags);
  void process_job_(logContextInfo* record, bool process);
  void replace_log_file_(std::unique_ptr<RotateLogFile>* file, const char* path,
                         unsigned rotate_num, unsigned long max_size);
  bool pause_async_writer_();
  void resume_async_writer_();
  void start_async_log_thread_();
  void shutdown_async_log_thread_();

  static void sighandler_(int sig, siginfo_t* info, void* ucontext);
  static void print_backtrace_(int sig);

  std::atomic<int32_t> out_fd_{1};
  std::atomic<int32_t> err_fd_{2};
  std::mutex err_mutex_;
  std::mutex out_mutex_;
  std::unique_ptr<RotateLogFile> main_log_file_;
  std::unique_ptr<RotateLogFile> err_log_file_;
  QuorLogCallback callback_ = nullptr;
  void* callback_ctx_ = nullptr;
  pthread_rwlock_t callback_lock_;
  AsyncLogManager* asynclog_manager_p_ = nullptr;
  pthread_rwlock_t async_lock_;
  bool asynclog_exist_ = false;
};
}  // namespace quorvane
#endif
