// Process-wide logger: formats one record per call and writes it to the terminal streams,
// the log files and the application callback; condition checks and the crash-signal hook.
#include "log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "async_log.h"

const char* quor_log_header_g[10] = {"[FATAL]", "[CRITI]", "[ERROR]", "[ TEMP]", "[ WARN]",
                                     "[DEBUG]", "[ INFO]", "[TRACE]", "[DETAL]", "[     ]"};
int32_t quor_log_level_g = 6;

namespace quorvane {

namespace {

constexpr int kTimeBufSize = 64;
constexpr int kDateBufSize = 32;
constexpr int kHeaderBufSize = 100;
constexpr int kMessageBufSize = 10000;

// A level computed at run time may lie outside the tag table.
inline int clamp_level(int level) {
  if (level < QUOR_LOG_FATAL) return QUOR_LOG_FATAL;
  if (level > QUOR_LOG_NONE) return QUOR_LOG_NONE;
  return level;
}

inline int current_tid() { return (int)syscall(SYS_gettid); }

// Depth of logger calls on this thread: a record logged while the thread is already inside
// the logger (from a sink, the pool or the pipeline) is written at once, never queued.
thread_local int tls_log_depth = 0;
// Set while this thread's records are left out (QuorLog::set_thread_quiet).
thread_local bool tls_quiet = false;

// Depth of log callbacks running on this thread: the callback cannot be replaced from
// inside one (the thread holds the read side of the callback lock).
thread_local int tls_in_callback = 0;

// Set once the logger has stopped its writer at process exit: later records (from threads
// or static destructors) are written straight to the last terminal descriptors.
std::atomic<bool> logger_gone{false};
std::atomic<int> direct_out_fd{1};
std::atomic<int> direct_err_fd{2};

typedef void (*RecordSink)(const logContextInfo& record, void* ctx);

// Formats one record on the caller's stack and hands it to emit. 0 after emit, -1 when the
// heap buffer of a long message cannot be had (nothing is emitted then).
int format_record(QuorLogLevel level, const char* file, int line, const char* format,
                  va_list args, RecordSink emit, void* ctx);

void write_direct(const logContextInfo& record, void*) {
  const int fd = record.level >= QUOR_LOG_INFO ? direct_out_fd.load() : direct_err_fd.load();
  if (fd >= 0) QuorLog::log_printv(fd, record);
}

int log_entry_v(QuorLogLevel level, unsigned long flags, const char* file, int line,
                const char* format, va_list args) {
  if (logger_gone.load(std::memory_order_acquire))
    return format_record(level, file, line, format, args, &write_direct, nullptr);
  return QuorLog::get_instance().log_v(level, flags, file, line, format, args);
}

// The logger as seen by the signal handler, which must not run the one-time
// construction of get_instance(); null before construction and after destruction.
std::atomic<QuorLog*> signal_logger{nullptr};
// Local time offset from UTC, taken when the handler is installed: the handler cannot
// call localtime_r.
std::atomic<long> signal_utc_offset_s{0};

// Fixed-size line builder for the signal handler: no locks, no heap, no stdio.
struct SignalLine {
  char buf[256];
  size_t len = 0;

  void put(const char* s) {
    while (*s && len < sizeof buf - 1) buf[len++] = *s++;
  }
  void put_uint(unsigned long v, int width = 0) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = (char)('0' + v % 10);
      v /= 10;
    } while (v != 0 && n < (int)sizeof digits);
    while (n < width && n < (int)sizeof digits) digits[n++] = '0';
    while (n > 0 && len < sizeof buf - 1) buf[len++] = digits[--n];
  }
  void put_int(long v) {
    if (v < 0) {
      put("-");
      put_uint((unsigned long)(-(v + 1)) + 1);
    } else {
      put_uint((unsigned long)v);
    }
  }
  // Local time to the millisecond, from arithmetic only.
  void put_time() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    long long t = (long long)ts.tv_sec + signal_utc_offset_s.load(std::memory_order_relaxed);
    long long days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    long long secs = t - days * 86400;
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long day = doy - (153 * mp + 2) / 5 + 1;
    long long month = mp < 10 ? mp + 3 : mp - 9;
    long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    put_uint((unsigned long)year, 4);
    put("-");
    put_uint((unsigned long)month, 2);
    put("-");
    put_uint((unsigned long)day, 2);
    put(" ");
    put_uint((unsigned long)(secs / 3600), 2);
    put(":");
    put_uint((unsigned long)(secs / 60 % 60), 2);
    put(":");
    put_uint((unsigned long)(secs % 60), 2);
    put(".");
    put_uint((unsigned long)(ts.tv_nsec / 1000000), 3);
  }
  // Time, tag, thread id and source position, as in every other record.
  void put_head(int level, int line) {
    put_time();
    put(" ");
    put(quor_log_header_g[level]);
    put(" ");
    put_int(current_tid());
    put(" " __FILE_NAME__ ":");
    put_int(line);
    put(" ");
  }
  void write_to(int fd) {
    buf[len++] = '\n';
    ssize_t r = ::write(fd, buf, len);
    (void)r;
  }
};

bool is_own_handler(const struct sigaction& act, void (*own)(int, siginfo_t*, void*)) {
  return (act.sa_flags & SA_SIGINFO) && act.sa_sigaction == own;
}

bool has_handler_function(const struct sigaction& act) {
  if (act.sa_flags & SA_SIGINFO) return act.sa_sigaction != nullptr;
  return act.sa_handler != SIG_DFL && act.sa_handler != SIG_IGN;
}

// "(expr)" -> "expr" when the outer pair encloses the whole text, so that the check line
// never shows doubled parentheses.
void strip_outer_parentheses(const char* expr, const char** begin, int* len) {
  size_t n = strlen(expr);
  *begin = expr;
  *len = (int)n;
  if (n < 2 || expr[0] != '(' || expr[n - 1] != ')') return;
  int depth = 0;
  char quote = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = expr[i];
    if (quote) {
      if (c == '\\' && i + 1 < n) {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
      if (depth == 0 && i != n - 1) return;  // "(a) && (b)": the first pair closes early
    }
  }
  if (depth != 0 || quote) return;
  *begin = expr + 1;
  *len = (int)n - 2;
}

__attribute__((format(printf, 4, 5))) void log_unchecked(QuorLogLevel level, const char* file,
                                                          int line, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  log_entry_v(level, 3, file, line, format, ap);
  va_end(ap);
}

}  // namespace

struct sigaction QuorLog::newdisp;
struct sigaction QuorLog::olddisp_segv;
struct sigaction QuorLog::olddisp_bus;
struct sigaction QuorLog::olddisp_fpe;

QuorLog& QuorLog::get_instance() {
  static QuorLog instance;
  return instance;
}

QuorLog::QuorLog() {
  pthread_rwlock_init(&callback_lock_, nullptr);
  pthread_rwlock_init(&async_lock_, nullptr);
  signal_logger.store(this, std::memory_order_release);
}

QuorLog::~QuorLog() {
  signal_logger.store(nullptr, std::memory_order_release);
  shutdown_async_log_thread_();
  direct_out_fd.store(out_fd_.load());
  direct_err_fd.store(err_fd_.load());
  logger_gone.store(true, std::memory_order_release);
  pthread_rwlock_wrlock(&async_lock_);  // waits for records being written to the files
  replace_log_file_(&main_log_file_, nullptr, 0, 0);
  replace_log_file_(&err_log_file_, nullptr, 0, 0);
  pthread_rwlock_unlock(&async_lock_);
  pthread_rwlock_wrlock(&callback_lock_);
  callback_ = nullptr;
  callback_ctx_ = nullptr;
  pthread_rwlock_unlock(&callback_lock_);
  // The locks stay usable: a destructor of another static object may still log.
}

int QuorLog::log_v(QuorLogLevel level, unsigned long flags, const char* file, int line,
                   const char* format, va_list args) {
  struct Target {
    QuorLog* log;
    unsigned long flags;
  } target = {this, flags};
  return format_record(
      level, file, line, format, args,
      [](const logContextInfo& record, void* ctx) {
        Target* t = static_cast<Target*>(ctx);
        // The read side is held for the hand-off and for the terminal and file writes, so
        // that neither the writer nor a log file can go away underneath. The callback runs
        // after it is released: a callback that logs takes the locks in the same order as
        // the writer thread does (callback lock, then this one).
        pthread_rwlock_rdlock(&t->log->async_lock_);
        if (t->log->dispatch_async_(record, t->flags)) {
          pthread_rwlock_unlock(&t->log->async_lock_);
          return;
        }
        ++tls_log_depth;
        t->log->write_terminal_(record);
        t->log->write_files_(record);
        pthread_rwlock_unlock(&t->log->async_lock_);
        t->log->write_callback_(record);
        --tls_log_depth;
      },
      &target);
}

namespace {

int format_record(QuorLogLevel level, const char* file, int line, const char* format,
                  va_list args, RecordSink emit, void* ctx) {
  const int lvl = clamp_level((int)level);

  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const int tid = current_tid();

  char date[kDateBufSize];
  date[0] = 0;
  struct tm tm_local;
  const time_t secs = now.tv_sec;
  if (localtime_r(&secs, &tm_local) == nullptr ||
      strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm_local) == 0) {
    date[0] = 0;
  }
  char time_txt[kTimeBufSize];
  int time_len = snprintf(time_txt, sizeof time_txt, "%s.%03d", date,
                          (int)(now.tv_nsec / 1000000 % 1000));
  if (time_len < 0) time_len = 0;
  if (time_len > kTimeBufSize - 1) time_len = kTimeBufSize - 1;

  char header[kHeaderBufSize];
  int header_len = snprintf(header, sizeof header, "%s %d %s:%d", quor_log_header_g[lvl], tid,
                            file ? file : "", line);
  if (header_len < 0) header_len = 0;
  if (header_len > kHeaderBufSize - 1) header_len = kHeaderBufSize - 1;

  char stack_msg[kMessageBufSize];
  char* msg = stack_msg;
  char* heap_msg = nullptr;
  va_list copy;
  va_copy(copy, args);
  int msg_len = vsnprintf(stack_msg, sizeof stack_msg, format ? format : "", copy);
  va_end(copy);
  if (msg_len < 0) {
    msg_len = 0;
    stack_msg[0] = 0;
  } else if (msg_len > kMessageBufSize - 1) {
    heap_msg = (char*)malloc((size_t)msg_len + 1);
    if (heap_msg == nullptr) return -1;
    va_copy(copy, args);
    int n = vsnprintf(heap_msg, (size_t)msg_len + 1, format, copy);
    va_end(copy);
    if (n < 0) n = 0;
    if (n < msg_len) msg_len = n;
    msg = heap_msg;
  }
  if (msg_len > 0 && msg[msg_len - 1] == '\n') msg[--msg_len] = 0;

  logContextInfo record;
  record.level = lvl;
  record.time_txt = time_txt;
  record.time_len = time_len;
  record.header_txt = header;
  record.tag_len = (int32_t)strlen(quor_log_header_g[lvl]);
  record.header_len = header_len;
  record.msg_txt = msg;
  record.msg_len = msg_len;

  emit(record, ctx);
  free(heap_msg);
  return 0;
}

}  // namespace

int QuorLog::log_printv(int fd, const logContextInfo& record) {
  static char blank[] = " ";
  static char newline[] = "\n";
  struct iovec iov[6];
  iov[0].iov_base = const_cast<char*>(record.time_txt);
  iov[0].iov_len = (size_t)record.time_len;
  iov[1].iov_base = blank;
  iov[1].iov_len = 1;
  iov[2].iov_base = const_cast<char*>(record.header_txt);
  iov[2].iov_len = (size_t)record.header_len;
  iov[3].iov_base = blank;
  iov[3].iov_len = 1;
  iov[4].iov_base = const_cast<char*>(record.msg_txt);
  iov[4].iov_len = (size_t)record.msg_len;
  iov[5].iov_base = newline;
  iov[5].iov_len = 1;
  ssize_t r = writev(fd, iov, 6);
  if (r < 0) perror("writev");
  return (int)r;
}

void QuorLog::write_sinks_(const logContextInfo& record) {
  write_terminal_(record);
  write_files_(record);
  write_callback_(record);
}

void QuorLog::write_terminal_(const logContextInfo& record) {
  const bool output = record.level >= QUOR_LOG_INFO;
  const int fd = output ? out_fd_.load(std::memory_order_relaxed)
                        : err_fd_.load(std::memory_order_relaxed);
  if (fd < 0) return;
  std::lock_guard<std::mutex> lock(output ? out_mutex_ : err_mutex_);
  log_printv(fd, record);
}

void QuorLog::write_callback_(const logContextInfo& record) {
  pthread_rwlock_rdlock(&callback_lock_);
  if (callback_ != nullptr) {
    ++tls_in_callback;
    callback_(callback_ctx_, (QuorLogLevel)record.level, record.time_txt,
              record.header_txt + record.tag_len, record.msg_txt);
    --tls_in_callback;
  }
  pthread_rwlock_unlock(&callback_lock_);
}

void QuorLog::write_error_stream_(int line, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  format_record(
      QUOR_LOG_ERROR, __FILE_NAME__, line, format, ap,
      [](const logContextInfo& record, void* ctx) {
        QuorLog* log = static_cast<QuorLog*>(ctx);
        const int fd = log->err_fd_.load(std::memory_order_relaxed);
        if (fd < 0) return;
        std::lock_guard<std::mutex> lock(log->err_mutex_);
        log_printv(fd, record);
      },
      this);
  va_end(ap);
}

void QuorLog::set_logs(int out_fd, int err_fd, const char* log_path, unsigned log_rotate_num,
                       unsigned long log_max_size, const char* err_log_path,
                       unsigned err_rotate_num, unsigned long err_max_size,
                       QuorLogCallback callback, void* ctx, bool async) {
  // Only this call and the destructor change the writer; the check reads them here.
  QUOR_CHECK((asynclog_exist_ == false && asynclog_manager_p_ == NULL),
             "cannot do set_logs() more than once for async logger");
  // Descriptors and files change under the write side of the lock that every record holds
  // as reader while it writes: a file is never deleted under a writing thread.
  pthread_rwlock_wrlock(&async_lock_);
  out_fd_.store(out_fd, std::memory_order_relaxed);
  err_fd_.store(err_fd, std::memory_order_relaxed);
  if (log_path != nullptr && log_path[0] != 0)
    replace_log_file_(&main_log_file_, log_path, log_rotate_num, log_max_size);
  if (err_log_path != nullptr && err_log_path[0] != 0)
    replace_log_file_(&err_log_file_, err_log_path, err_rotate_num, err_max_size);
  pthread_rwlock_unlock(&async_lock_);
  set_logs_callback(callback, ctx);
  if (async) start_async_log_thread_();
}

bool QuorLog::set_thread_quiet(bool quiet) {
  const bool was = tls_quiet;
  tls_quiet = quiet;
  return was;
}

int QuorLog::set_logs_callback(QuorLogCallback callback, void* ctx) {
  // From inside a callback the write side of the callback lock would wait for this very
  // thread, and on the writer's thread the flush below would wait for the job it is running:
  // refused instead of blocking forever. The line goes to the error stream only, so that a
  // callback that tries again on every record does not recurse.
  if (tls_in_callback > 0 || on_async_writer_()) {
    write_error_stream_(__LINE__, "log callback cannot be replaced from inside a log callback");
    return -1;
  }
  // With an asynchronous writer every queued record reaches the old callback first, and
  // none reaches it after this call returns.
  const bool paused = pause_async_writer_();
  pthread_rwlock_wrlock(&callback_lock_);
  callback_ = callback;
  callback_ctx_ = callback ? ctx : nullptr;
  pthread_rwlock_unlock(&callback_lock_);
  if (paused) resume_async_writer_();
  return 0;
}

// ---- Log files -------------------------------------------------------------------------

RotateLogFile::RotateLogFile(const char* path, unsigned rotate_num, unsigned long max_size)
    : path_(path ? path : ""), rotate_num_(rotate_num), max_size_(max_size) {}

RotateLogFile::~RotateLogFile() {
  if (fd_ >= 0) close(fd_);
}

bool RotateLogFile::inactive_() const {
  return rotate_num_ == 0 || max_size_ == 0 || path_.empty();
}

bool RotateLogFile::is_open() {
  std::lock_guard<std::mutex> lock(lock_);
  return fd_ >= 0;
}

uint64_t RotateLogFile::size() {
  std::lock_guard<std::mutex> lock(lock_);
  return size_;
}

int RotateLogFile::log_rotate_() {
  if (inactive_()) return -1;
  if (fd_ != -1) return 0;
  int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return -2;
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) {
    close(fd);
    return -3;
  }
  if ((uint64_t)end < max_size_) {
    fd_ = fd;  // an existing file below the limit is continued
    size_ = (uint64_t)end;
    return 0;
  }
  close(fd);
  for (uint32_t i = rotate_num_; i >= 1; --i) {
    const std::string target = path_ + "." + std::to_string(i);
    const std::string source = i == 1 ? path_ : path_ + "." + std::to_string(i - 1);
    if (i == rotate_num_) {
      remove(target.c_str());
    } else {
      rename(source.c_str(), target.c_str());
    }
  }
  fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -2;
  fd_ = fd;
  size_ = 0;
  return 0;
}

void RotateLogFile::write(const logContextInfo& record) {
  if (inactive_()) return;
  std::lock_guard<std::mutex> lock(lock_);
  if (fd_ == -1) log_rotate_();
  if (fd_ == -1) return;
  const int r = QuorLog::log_printv(fd_, record);
  if (r < 0) return;
  size_ += (uint64_t)r;
  if (size_ >= max_size_) {
    // The next record rotates: a record is never split between two files.
    close(fd_);
    fd_ = -1;
    size_ = 0;
  }
}

// Called with the write side of async_lock_ held (or from the destructor).
void QuorLog::replace_log_file_(std::unique_ptr<RotateLogFile>* file, const char* path,
                                unsigned rotate_num, unsigned long max_size) {
  // The old file is closed before the new one opens: both may be the same path.
  file->reset();
  if (path != nullptr && path[0] != 0)
    *file = std::make_unique<RotateLogFile>(path, rotate_num, max_size);
}

void QuorLog::write_files_(const logContextInfo& record) {
  if (main_log_file_ != nullptr) main_log_file_->write(record);
  if (record.level <= QUOR_LOG_DEBUG && err_log_file_ != nullptr) err_log_file_->write(record);
}

// ---- Asynchronous writer hand-off --------------------------------------------------------

// Called with the read side of async_lock_ held.
bool QuorLog::dispatch_async_(const logContextInfo& record, unsigned long flags) {
  if (tls_log_depth > 0 || !asynclog_exist_ || asynclog_manager_p_ == nullptr ||
      asynclog_manager_p_->is_log_worker())
    return false;
  ++tls_log_depth;
  asynclog_manager_p_->add_log_job(record, (flags & 1) != 0);
  --tls_log_depth;
  return true;
}

int QuorLog::process(void* job, void* ctx, bool process) {
  static_cast<QuorLog*>(ctx)->process_job_(static_cast<logContextInfo*>(job), process);
  return 0;
}

void QuorLog::process_job_(logContextInfo* record, bool process) {
  QUOR_CHECK(record, "null log record");
  if (process) write_sinks_(*record);
  asynclog_manager_p_->free_buffer(record);
}

bool QuorLog::on_async_writer_() {
  pthread_rwlock_rdlock(&async_lock_);
  AsyncLogManager* m = asynclog_manager_p_;
  const bool writer = m != nullptr && m->pipeline()->is_worker_thread();
  pthread_rwlock_unlock(&async_lock_);
  return writer;
}

bool QuorLog::pause_async_writer_() {
  pthread_rwlock_rdlock(&async_lock_);
  AsyncLogManager* m = asynclog_exist_ ? asynclog_manager_p_ : nullptr;
  pthread_rwlock_unlock(&async_lock_);
  if (m == nullptr) return false;
  m->pipeline()->flush_and_pause();
  return true;
}

void QuorLog::resume_async_writer_() {
  pthread_rwlock_rdlock(&async_lock_);
  AsyncLogManager* m = asynclog_manager_p_;
  pthread_rwlock_unlock(&async_lock_);
  if (m != nullptr) m->pipeline()->resume();
}

void QuorLog::start_async_log_thread_() {
  AsyncLogManager* m =
      new AsyncLogManager("AsyncLogThread_Manager", 0, &QuorLog::process, this, 60, 90, 4096);
  pthread_rwlock_wrlock(&async_lock_);
  asynclog_manager_p_ = m;
  asynclog_exist_ = true;
  pthread_rwlock_unlock(&async_lock_);
}

void QuorLog::shutdown_async_log_thread_() {
  pthread_rwlock_wrlock(&async_lock_);
  asynclog_exist_ = false;  // records are written synchronously from here on
  AsyncLogManager* m = asynclog_manager_p_;
  pthread_rwlock_unlock(&async_lock_);
  if (m == nullptr) return;
  m->shutdown();  // the records still queued are written
  delete m;
  pthread_rwlock_wrlock(&async_lock_);
  asynclog_manager_p_ = nullptr;
  pthread_rwlock_unlock(&async_lock_);
}

void QuorLog::asynclog_info() {
  pthread_rwlock_rdlock(&async_lock_);
  AsyncLogManager* m = asynclog_exist_ ? asynclog_manager_p_ : nullptr;
  pthread_rwlock_unlock(&async_lock_);
  if (m != nullptr) m->pipeline()->print_stats();
}

// ---- Crash signals ------------------------------------------------------------------------

void QuorLog::print_backtrace_(int sig) {
  if (quor_log_level_g < QUOR_LOG_ERROR) return;
  QuorLog* log = signal_logger.load(std::memory_order_acquire);
  const int fd = log ? log->err_fd_.load(std::memory_order_relaxed) : 2;
  if (fd < 0) return;
  SignalLine l;
  l.put_head(QUOR_LOG_ERROR, __LINE__);
  l.put("pid=");
  l.put_int(getpid());
  l.put(": got signal ");
  l.put_int(sig);
  l.write_to(fd);
}

// Runs inside the signal: only write(2), arithmetic, sigaction and abort/raise.
void QuorLog::sighandler_(int sig, siginfo_t* info, void* ucontext) {
  const int saved_errno = errno;
  print_backtrace_(sig);
  if (sig == SIGSEGV) abort();
  const struct sigaction& saved = sig == SIGBUS ? olddisp_bus : olddisp_fpe;
  if (!has_handler_function(saved)) abort();
  if (saved.sa_flags & SA_SIGINFO) {
    saved.sa_sigaction(sig, info, ucontext);
  } else {
    saved.sa_handler(sig);
  }
  if (quor_log_level_g >= QUOR_LOG_INFO) {
    QuorLog* log = signal_logger.load(std::memory_order_acquire);
    const int fd = log ? log->out_fd_.load(std::memory_order_relaxed) : 1;
    if (fd >= 0) {
      SignalLine l;
      l.put_head(QUOR_LOG_INFO, __LINE__);
      l.put("done signal ");
      l.put_int(sig);
      l.write_to(fd);
    }
  }
  // A fault raised by the processor comes back as soon as the handler returns to the
  // faulting instruction: end the process with the default action instead of looping.
  if (info != nullptr && info->si_code > 0) {
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
  }
  errno = saved_errno;
}

void QuorLog::setup_sig_handler() {
  struct tm tm_local;
  const time_t now = time(nullptr);
  if (localtime_r(&now, &tm_local) != nullptr)
    signal_utc_offset_s.store(tm_local.tm_gmtoff, std::memory_order_relaxed);
  get_instance();

  memset(&newdisp, 0, sizeof newdisp);
  newdisp.sa_sigaction = sighandler_;
  sigemptyset(&newdisp.sa_mask);
  newdisp.sa_flags = SA_SIGINFO;

  struct Target {
    int sig;
    struct sigaction* saved;
    const char* text;
    int status;
  } targets[] = {
      {SIGSEGV, &olddisp_segv, "strerror: '%s' sigaction SIGSEVG error: %s", -1},
      {SIGBUS, &olddisp_bus, "strerror: '%s' sigaction SIGBUS error: %s", -2},
      {SIGFPE, &olddisp_fpe, "strerror: '%s' sigaction SIGFPE error: %s", -3},
  };
  for (const Target& t : targets) {
    struct sigaction old;
    if (sigaction(t.sig, &newdisp, &old) != 0) {
      QUOR_LOG(QUOR_LOG_ERROR, t.text, strerror(errno), "");
      exit(t.status);
    }
    // A second installation keeps the actions saved by the first one; chaining to
    // ourselves would recurse.
    if (!is_own_handler(old, sighandler_)) *t.saved = old;
  }
  QUOR_LOG(QUOR_LOG_INFO, "setup_sig_handler ready");
}

}  // namespace quorvane

using quorvane::QuorLog;

extern "C" {

void quor_log_print(int level, unsigned long flags, const char* file, int line,
                    const char* format, ...) {
  if (quorvane::tls_quiet) return;
  va_list ap;
  va_start(ap, format);
  quorvane::log_entry_v((QuorLogLevel)quorvane::clamp_level(level), flags, file, line, format,
                        ap);
  va_end(ap);
}

void quor_fprintf(int fd, const char* format, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) buf[0] = 0;
  buf[sizeof buf - 1] = 0;
  ssize_t r = write(fd, buf, strlen(buf));
  (void)r;
}

void quor_check_failed(const char* expression, const char* file, int line, const char* format,
                       ...) {
  const char* expr = expression ? expression : "";
  int expr_len = 0;
  quorvane::strip_outer_parentheses(expr, &expr, &expr_len);
  // Both lines are written whatever the threshold.
  quorvane::log_unchecked(QUOR_LOG_FATAL, file, line,
                          "@@@@@@@!!!!@@@@@@@ condition check failed: (%.*s)", expr_len, expr);
  va_list ap;
  va_start(ap, format);
  quorvane::log_entry_v(QUOR_LOG_CRITI, 3, file, line, format, ap);
  va_end(ap);
  abort();
}

}  // extern "C"
