#include "raw_recorder.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "client_services.h"
#include "lidar_base.h"
#include "lidar_client.h"
#include "log.h"
#include "quor_lidar_packet.h"
#include "quor_lidar_packet_utils.h"
#include "quor_thread.h"
#include "utils.h"

namespace quorvane {

namespace {

constexpr size_t kHeader = Raw4UdpHeader::kHeaderSize;
constexpr size_t kReceiveBufferSize = 65536;
constexpr uint32_t kSaverCountWarning = 100;
// At most one line per this many milliseconds about datagrams dropped for want of a saver.
constexpr uint64_t kFullDropLineIntervalMs = 10000;
const char kRawExtension[] = ".quor_raw";

uint64_t monotonic_raw_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

bool ends_with_extension(const char* name) {
  const size_t n = strlen(name);
  // sizeof counts the closing NUL, which is not part of the suffix: 10 - 1 = 9 characters.
  const size_t e = sizeof kRawExtension - 1;
  return n >= e && memcmp(name + n - e, kRawExtension, e) == 0;
}

}  // namespace

// ---- RawDataBuf ---------------------------------------------------------------------------

RawDataBuf::RawDataBuf(const char* datagram, uint32_t len) : len_(len) {
  data_ = static_cast<char*>(malloc(static_cast<size_t>(len) + kHeader));
  if (!data_) {
    QUOR_LOG(QUOR_LOG_ERROR, "malloc failed! retry");
    data_ = static_cast<char*>(malloc(static_cast<size_t>(len) + kHeader));
    QUOR_CHECK(data_, "malloc failed");
  }
  // The receive loop reuses its buffer, so the chunk needs its own copy. The header is kept
  // because save_to_tmp_file_() parses it again.
  memcpy(data_, datagram, len);
}

RawDataBuf::~RawDataBuf() { free(data_); }

// ---- RawSaver -----------------------------------------------------------------------------

const char* const RawSaver::invalid_filename_chars = "\" ./;'\\!@#$%^&*<>?:{}[]()|~`\n";

// Makes received text usable as part of a file name: it stops at a NUL or at kMaxNamePart
// characters and drops unprintable and listed characters, among them '/', '.' and the space. "../a
// b" becomes "ab"; text with nothing left becomes "unknown".
std::string RawSaver::clean_name(const char* text, size_t len) {
  std::string out;
  for (size_t i = 0; i < len && out.size() < kMaxNamePart; i++) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0) break;
    if (c < 0x20 || c > 0x7E) continue;
    if (strchr(invalid_filename_chars, c)) continue;
    out.push_back(static_cast<char>(c));
  }
  if (out.empty()) out = "unknown";
  return out;
}

RawSaver::RawSaver(QuorLidarBase* lidar, RawReceiver* receiver, uint32_t msg_id)
    : save_path_(receiver->save_path()),
      msg_id_(msg_id),
      keep_num_(receiver->save_num() - 1),
      timers_(receiver->timers()),
      lidar_(lidar) {
  const RawThreadStart& start = receiver->thread_start();
  auto start_thread = [&start, this](void* (*fn)(void*), std::thread* t) {
    try {
      *t = start ? start(fn, this) : std::thread(fn, this);
      return true;
    } catch (const std::exception& e) {
      QUOR_LOG(QUOR_LOG_ERROR, "%s cannot start a thread of the saver: %s. recording dropped",
               tag_().c_str(), e.what());
    } catch (...) {
      QUOR_LOG(QUOR_LOG_ERROR, "%s cannot start a thread of the saver. recording dropped",
               tag_().c_str());
    }
    return false;
  };
  // A saver that cannot run both threads is destroyed at once: it takes no datagram, and
  // the receiver sweeps it like any other destroyed saver.
  auto give_up = [this] {
    std::lock_guard<std::mutex> lock(status_mutex_);
    status_ = Status::DESTROYED;
  };
  if (!start_thread(&RawSaver::flush_thread_func, &flush_thread_)) {
    give_up();
    return;
  }
  if (!start_thread(&RawSaver::timer_start_, &timer_thread_)) {
    give_up();
    wake_flush_();
    flush_thread_.join();
    return;
  }
  // Only a recording that can be saved makes room for itself.
  total_size_control_();
}

RawSaver::~RawSaver() {
  // Returns after both threads have ended, and the flush thread clears the cache before it ends;
  // hence the check below.
  shutdown();
  std::lock_guard<std::mutex> lock(cache_mutex_);
  QUOR_CHECK(cache_.empty(), "%s cache is not empty when saver exit!", tag_().c_str());
}

void* RawSaver::flush_thread_func(void* ctx) {
  static_cast<RawSaver*>(ctx)->flush_loop_();
  return nullptr;
}

void* RawSaver::timer_start_(void* ctx) {
  static_cast<RawSaver*>(ctx)->timer_loop_();
  return nullptr;
}

std::string RawSaver::tag_() {
  std::lock_guard<std::mutex> lock(name_mutex_);
  std::string tag = "[sn" + sn_ + "-" + cause_ + "-" + std::to_string(msg_id_) + "]";
  return tag;
}

RawSaver::Status RawSaver::status() {
  std::lock_guard<std::mutex> lock(status_mutex_);
  return status_;
}

void RawSaver::add_data(const char* datagram, uint32_t len) {
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    if (status_ != Status::STREAMING) return;
    activity_++;
    status_cond_.notify_all();
  }
  Raw4UdpHeader header;
  if (!QuorDataPacketUtils::raw4_header_from_net(datagram, len, &header) || len <= kHeader) {
    QUOR_LOG(QUOR_LOG_ERROR, "parse data error, drop it.");
    return;
  }
  switch (header.type) {
    case 0:
    case 1: {
      std::string text = clean_name(datagram + kHeader, len - kHeader);
      {
        std::lock_guard<std::mutex> lock(name_mutex_);
        (header.type == 0 ? sn_ : cause_) = text;
      }
      if (header.type == 0) {
        QUOR_LOG(QUOR_LOG_INFO, "got sn: %s", text.c_str());
      } else {
        QUOR_LOG(QUOR_LOG_INFO, "got cause: %s", text.c_str());
      }
      break;
    }
    case 2: {
      std::lock_guard<std::mutex> lock(cache_mutex_);
      // The recording may have stopped since the check above; the flush thread empties the
      // cache for the last time under this lock once it has.
      if (status() != Status::STREAMING) break;
      const uint32_t seq = header.chunk_seq;
      if (seq < next_seq_ || cache_.count(seq)) break;  // late or repeated chunk
      std::unique_ptr<RawDataBuf> chunk(new (std::nothrow) RawDataBuf(datagram, len));
      QUOR_CHECK(chunk, "malloc failed");
      cache_[seq] = std::move(chunk);
      flush_cond_.notify_all();
      break;
    }
    default:
      QUOR_LOG(QUOR_LOG_ERROR, "unknown packet type:%d", static_cast<int>(header.type));
      break;
  }
}

void RawSaver::wake_flush_() {
  // Taking the cache lock orders the status change before the flush thread's next check, so
  // the wake-up cannot fall between its check and its wait.
  { std::lock_guard<std::mutex> lock(cache_mutex_); }
  flush_cond_.notify_all();
}

void RawSaver::flush_loop_() {
  using Clock = std::chrono::steady_clock;
  const auto gap_wait = std::chrono::milliseconds(timers_.gap_wait_ms);
  bool finished = false;
  bool waiting_for_gap = false;  // chunks beyond a missing one are cached
  Clock::time_point gap_since;
  std::unique_lock<std::mutex> lock(cache_mutex_);
  while (status() == Status::STREAMING) {
    auto it = cache_.find(next_seq_);
    if (it != cache_.end()) {
      std::unique_ptr<RawDataBuf> chunk = std::move(it->second);
      cache_.erase(it);
      next_seq_++;
      waiting_for_gap = false;
      lock.unlock();
      const bool ended = save_to_tmp_file_(chunk.get());
      chunk.reset();  // freed before the cache lock is taken again
      if (ended) {
        finish_();
        finished = true;
      }
      lock.lock();
      continue;
    }
    if (cache_.empty()) {
      waiting_for_gap = false;
      flush_cond_.wait_for(lock, gap_wait,
                           [this] { return !cache_.empty() || status() != Status::STREAMING; });
      continue;
    }
    // A chunk is missing while later ones wait: it is given up once it has been missing
    // for gap_wait, and writing goes on with the lowest sequence received (every cached
    // sequence is above next_seq_).
    const Clock::time_point now = Clock::now();
    if (!waiting_for_gap) {
      waiting_for_gap = true;
      gap_since = now;
    }
    if (now - gap_since >= gap_wait) {
      uint32_t lowest = cache_.begin()->first;
      for (const auto& entry : cache_) lowest = std::min(lowest, entry.first);
      next_seq_ = lowest;
      waiting_for_gap = false;
      continue;
    }
    flush_cond_.wait_until(lock, gap_since + gap_wait, [this] {
      return cache_.count(next_seq_) != 0 || status() != Status::STREAMING;
    });
  }
  lock.unlock();
  if (!finished) finish_();
  clear_cache_();
  const std::string tag = tag_();
  QUOR_LOG(QUOR_LOG_INFO, "%s cache cleaned", tag.c_str());
  QUOR_LOG(QUOR_LOG_INFO, "%s flush thread exit", tag.c_str());
}

void RawSaver::close_tmp_file_() {
  if (tmp_fd_ < 0) return;
  if (close(tmp_fd_) != 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "strerror: '%s' %s close tmp file failed.", strerror(errno),
             tag_().c_str());
  }
  tmp_fd_ = -1;
}

bool RawSaver::save_to_tmp_file_(RawDataBuf* chunk) {
  QUOR_CHECK(chunk && chunk->is_valid() && chunk->len_ > kHeader, "bad chunk %p",
             static_cast<const void*>(chunk));
  Raw4UdpHeader header;
  if (!QuorDataPacketUtils::raw4_header_from_net(chunk->data_, chunk->len_, &header)) {
    QUOR_LOG(QUOR_LOG_ERROR, "bad data: %p????, start:%p, len:%u",
             static_cast<const void*>(chunk), static_cast<const void*>(chunk->data_), chunk->len_);
    return false;
  }
  if (static_cast<int64_t>(header.chunk_seq) != last_seq_ + 1) incomplete_ = true;
  last_seq_ = header.chunk_seq;

  if (tmp_fd_ < 0) {
    if (!tmp_file_name_.empty()) return true;  // the file has ended already
    tmp_file_name_ = save_path_ + "/" + std::to_string(msg_id_) + "-tmp.quor_raw." +
                     std::to_string(monotonic_raw_ns());
    tmp_fd_ =
        open(tmp_file_name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (tmp_fd_ < 0) {
      QUOR_LOG(QUOR_LOG_ERROR, "strerror: '%s' %s cannot create tmp file %s. stop recording.",
               strerror(errno), tag_().c_str(), tmp_file_name_.c_str());
      tmp_file_name_.clear();
      return true;
    }
  }

  const char* p = chunk->data_ + kHeader;
  size_t left = chunk->len_ - kHeader;
  bool failed = false;
  while (left > 0) {
    const ssize_t n = write(tmp_fd_, p, left);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      failed = true;
      break;
    }
    if (n == 0) {  // no progress and no error: give up rather than spin
      errno = EIO;
      failed = true;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (failed) {
    QUOR_LOG(QUOR_LOG_ERROR, "%s write to file failed. stop recording. errno:%d", tag_().c_str(),
             errno);
  } else {
    chunks_written_++;
  }
  if (header.last_chunk == 1 || failed) {
    close_tmp_file_();
    return true;
  }
  return false;
}

void RawSaver::finish_() {
  close_tmp_file_();
  std::string sn, cause;
  {
    std::lock_guard<std::mutex> lock(name_mutex_);
    sn = sn_;
    cause = cause_;
  }
  const std::string tag = "[sn" + sn + "-" + cause + "-" + std::to_string(msg_id_) + "]";
  bool saved = false;
  if (chunks_written_ == 0) {
    // Nothing whole was written: no recording to keep.
    if (!tmp_file_name_.empty()) unlink(tmp_file_name_.c_str());
    QUOR_LOG(QUOR_LOG_INFO, "%s no data written, nothing saved", tag.c_str());
  } else {
    const std::string final_name =
        save_path_ + "/sn" + sn + "-" + cause + (incomplete_ ? "-incomplete" : "") + kRawExtension;
    struct stat st;
    if (lstat(final_name.c_str(), &st) == 0) {
      QUOR_LOG(QUOR_LOG_INFO, "%s raw data already exist and will be replaced.", tag.c_str());
    }
    if (rename(tmp_file_name_.c_str(), final_name.c_str()) == 0) {
      QUOR_LOG(QUOR_LOG_INFO, "rename file: %s->%s", tmp_file_name_.c_str(), final_name.c_str());
      saved = true;
    } else {
      QUOR_LOG(QUOR_LOG_ERROR, "strerror: '%s' %s rename file: %s->%s failed, data kept in %s",
               strerror(errno), tag.c_str(), tmp_file_name_.c_str(), final_name.c_str(),
               tmp_file_name_.c_str());
    }
  }
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    if (status_ == Status::STREAMING) {
      status_ = Status::STOPPED;
      status_cond_.notify_all();
    }
  }
  if (saved) {
    lidar_->do_message_callback_fmt(QUOR_MESSAGE_LEVEL_INFO,
                                    QUOR_MESSAGE_CODE_RAW_RECORDING_FINISHED,
                                    "%s raw data recording finished", tag.c_str());
  }
}

// Limits the number of recordings, not their bytes. A directory that cannot be opened is left as
// it is.
void RawSaver::total_size_control_() {
  DIR* dir = opendir(save_path_.c_str());
  if (!dir) return;
  std::vector<std::pair<uint64_t, std::string>> files;  // (modification ns, name)
  while (struct dirent* entry = readdir(dir)) {
    if (strlen(entry->d_name) < 9 || !ends_with_extension(entry->d_name)) continue;
    const std::string path = save_path_ + "/" + entry->d_name;
    struct stat st;
    // Only plain files are recordings; anything else is neither counted nor removed.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.emplace_back(static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
                           static_cast<uint64_t>(st.st_mtim.tv_nsec),
                       path);
  }
  closedir(dir);
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a > b; });  // newest first
  // With keep_num_ 2 and five files, indexes 2 to 4, the three oldest, are removed.
  for (size_t i = keep_num_; i < files.size(); i++) {
    if (unlink(files[i].second.c_str()) == 0) {
      QUOR_LOG(QUOR_LOG_INFO, "remove old raw data %s", files[i].second.c_str());
    } else {
      QUOR_LOG(QUOR_LOG_WARN, "strerror: '%s' cannot remove old raw data %s", strerror(errno),
               files[i].second.c_str());
    }
  }
}

void RawSaver::clear_cache_() {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  QUOR_CHECK(status() != Status::STREAMING, "%s must be stopped before clear cache",
             tag_().c_str());
  cache_.clear();
}

// Runs the saver's life: silence_ms without a datagram ends STREAMING, linger_ms later STOPPED
// becomes DESTROYED, and then the flush thread is joined. The status is read anew on each pass
// because it may change while the lock is released.
void RawSaver::timer_loop_() {
  std::unique_lock<std::mutex> lock(status_mutex_);
  for (;;) {
    if (status_ == Status::STREAMING) {
      const uint64_t seen = activity_;
      const bool event = status_cond_.wait_for(
          lock, std::chrono::milliseconds(timers_.silence_ms),
          [this, seen] { return status_ != Status::STREAMING || activity_ != seen; });
      if (!event) {
        status_ = Status::STOPPED;
        // wake_flush_() takes cache_mutex_, which the flush thread holds while it asks for the
        // status; keeping status_mutex_ here could deadlock the two.
        lock.unlock();
        QUOR_LOG(QUOR_LOG_INFO, "%s data streaming stopped", tag_().c_str());
        wake_flush_();
        lock.lock();
      }
    } else if (status_ == Status::STOPPED) {
      lock.unlock();
      QUOR_LOG(QUOR_LOG_INFO, "%s saver stopped", tag_().c_str());
      lock.lock();
      // The predicate is tested before waiting, so a shutdown() during the unlocked log call above
      // is noticed at once.
      const bool by_command =
          status_cond_.wait_for(lock, std::chrono::milliseconds(timers_.linger_ms),
                                [this] { return status_ == Status::DESTROYED; });
      if (by_command) {
        lock.unlock();
        QUOR_LOG(QUOR_LOG_INFO, "%s saver destroyed by command", tag_().c_str());
        lock.lock();
      } else {
        status_ = Status::DESTROYED;
      }
    } else {
      lock.unlock();
      QUOR_LOG(QUOR_LOG_INFO, "%s saver destroyed", tag_().c_str());
      wake_flush_();
      flush_thread_.join();
      return;
    }
  }
}

void RawSaver::shutdown() {
  // The thread is joined once; the destructor's call after destroy_savers_() has already shut the
  // saver down returns here.
  if (!timer_thread_.joinable()) return;
  QUOR_LOG(QUOR_LOG_INFO, "%s shutting down", tag_().c_str());
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    if (status_ != Status::DESTROYED) {
      status_ = Status::DESTROYED;
      status_cond_.notify_all();
    }
  }
  // The timer thread joins the flush thread before it ends, so both are gone after this.
  timer_thread_.join();
}

// ---- RawReceiver --------------------------------------------------------------------------

RawReceiver::RawReceiver(QuorLidarClient* lidar, int port, std::string save_path, uint32_t save_num)
    : RawReceiver(lidar, port, std::move(save_path), save_num,
                  lidar ? ClientServices(lidar).get_specified_ip() : 0, nullptr,
                  RawRecorderTimers()) {}

RawReceiver::RawReceiver(QuorLidarBase* lidar, int port, std::string save_path, uint32_t save_num,
                         uint32_t lidar_ip, QuorThread* const* thread, RawRecorderTimers timers,
                         RawThreadStart thread_start)
    : port_(port),
      save_path_(std::move(save_path)),
      save_num_(save_num),
      lidar_(lidar),
      lidar_ip_(lidar_ip),
      thread_(thread ? thread : &own_thread_),
      timers_(timers),
      thread_start_(std::move(thread_start)) {
  QUOR_CHECK(lidar_, "lidar client is null!");
}

RawReceiver::~RawReceiver() { destroy_savers_(); }

std::string RawReceiver::save_path() const {
  std::lock_guard<std::mutex> lock(save_path_mutex_);
  return save_path_;
}

void RawReceiver::set_save_path(const std::string& path) {
  std::lock_guard<std::mutex> lock(save_path_mutex_);
  save_path_ = path;
}

void* RawReceiver::start(void* ctx) {
  QUOR_CHECK(ctx, "ctx of RawReceiver is not set");
  static_cast<RawReceiver*>(ctx)->receive_loop_();
  return nullptr;
}

void RawReceiver::watch_thread(QuorThread* thread) {
  QUOR_CHECK(thread_ == &own_thread_ && !own_thread_, "raw recorder thread is already given");
  own_thread_ = thread;
}

bool RawReceiver::shutting_down_() const {
  // Read through the outer pointer on every call, so a thread object stored after construction is
  // seen. It must be set before the loop starts, since null counts as shut down.
  const QuorThread* t = *thread_;
  return t == nullptr || t->is_shutdown();
}

bool RawReceiver::sender_ok_(uint32_t sender_ip) {
  // Without a known lidar address (0) every datagram is refused.
  if (lidar_ip_ != 0 && sender_ip == lidar_ip_) return true;
  foreign_datagrams_++;
  // Logs the 1st, 8193rd, 16385th and so on, so a steady foreign sender does not flood the log.
  if ((foreign_datagrams_ & 0x1FFF) == 1 && quor_log_level_g >= QUOR_LOG_WARN) {
    char sender[INET_ADDRSTRLEN] = "?";
    char lidar[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &sender_ip, sender, sizeof sender);
    inet_ntop(AF_INET, &lidar_ip_, lidar, sizeof lidar);
    QUOR_LOG(QUOR_LOG_WARN,
             "raw data from other sender dropped for %u times, current ip: %s, "
             "specified ip: %s",
             foreign_datagrams_, sender, lidar);
  }
  return false;
}

void RawReceiver::destroy_savers_() {
  // Each saver's threads are joined before it is freed, one saver after the other.
  for (auto& entry : savers_) {
    entry.second->shutdown();
    entry.second.reset();
  }
  savers_.clear();
}

void RawReceiver::sweep_savers_() {
  for (auto s = savers_.begin(); s != savers_.end();) {
    if (s->second->status() == RawSaver::Status::DESTROYED) {
      s = savers_.erase(s);  // frees the saver, whose destructor joins its timer thread
    } else {
      ++s;
    }
  }
}

RawSaver* RawReceiver::new_saver_(uint32_t msg_id) {
  // Destroyed savers leave first, so that only savers alive count against the limit.
  sweep_savers_();
  if (savers_.size() >= kMaxSavers) {
    full_drops_++;
    const uint64_t now_ms = monotonic_raw_ns() / 1000000u;
    if (full_drops_ == 1 || now_ms - full_drop_line_ms_ >= kFullDropLineIntervalMs) {
      QUOR_LOG(QUOR_LOG_WARN,
               "raw data of msg %u dropped: %lu raw data savers alive, at most %lu "
               "(%llu datagrams of new messages dropped)",
               msg_id, static_cast<unsigned long>(savers_.size()),
               static_cast<unsigned long>(kMaxSavers),
               static_cast<unsigned long long>(full_drops_));
      full_drop_line_ms_ = now_ms;
    }
    return nullptr;
  }
  QUOR_LOG(QUOR_LOG_INFO, "create saver for msg %u", msg_id);
  std::unique_ptr<RawSaver> saver(new (std::nothrow) RawSaver(lidar_, this, msg_id));
  if (!saver) {
    QUOR_LOG(QUOR_LOG_ERROR, "cannot allocate a saver for msg %u. recording dropped", msg_id);
    return nullptr;
  }
  // A saver that did not start stays until the next sweep: the rest of its recording is
  // ignored rather than begun again in the middle.
  RawSaver* added = saver.get();
  savers_[msg_id] = std::move(saver);
  if (savers_.size() > kSaverCountWarning) {
    QUOR_LOG(QUOR_LOG_WARN, "Current saver count:%lu", static_cast<unsigned long>(savers_.size()));
  }
  return added;
}

void RawReceiver::receive_loop_() {
  int fd = -1;
  if (port_ >= 0 && port_ <= 65535) {
    struct timeval tv;
    tv.tv_sec = 0;
    tv.tv_usec = 500000;
    std::vector<QuorUdpOpt> options = {
        {SOL_SOCKET, SO_RCVTIMEO, &tv, static_cast<socklen_t>(sizeof tv), "SO_RCVTIMEO"}};
    fd = QuorUdpHelper::bind(static_cast<uint16_t>(port_), options);
  }
  if (fd < 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "create socket failed, port:%d", port_);
    return;
  }
  struct sockaddr_in local;
  socklen_t local_len = sizeof local;
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &local_len) == 0) {
    bound_port_.store(ntohs(local.sin_port));
  }

  char buffer[kReceiveBufferSize];
  while (!shutting_down_()) {
    struct sockaddr_in from;
    socklen_t from_len;
    ssize_t n;
    do {
      from_len = sizeof from;
      n = recvfrom(fd, buffer, sizeof buffer, MSG_WAITALL,
                   reinterpret_cast<struct sockaddr*>(&from), &from_len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        QUOR_LOG(QUOR_LOG_ERROR, "strerror: '%s' recv error %d", strerror(errno), port_);
      }
      continue;
    }
    if (from_len < sizeof from || from.sin_family != AF_INET || !sender_ok_(from.sin_addr.s_addr)) {
      continue;
    }
    Raw4UdpHeader header;
    if (static_cast<size_t>(n) <= kHeader ||
        !QuorDataPacketUtils::raw4_header_from_net(buffer, static_cast<size_t>(n), &header)) {
      continue;
    }
    auto it = savers_.find(header.message_id);
    RawSaver* saver = it != savers_.end() ? it->second.get() : new_saver_(header.message_id);
    if (saver) saver->add_data(buffer, static_cast<uint32_t>(n));
  }
  close(fd);
  bound_port_.store(0);
  destroy_savers_();
  QUOR_LOG(QUOR_LOG_INFO, "recorder thread shut down.");
}

}  // namespace quorvane
