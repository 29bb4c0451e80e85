#include "stage_client_read.h"

#include <arpa/inet.h>
#include <errno.h>
#include <math.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "consumer_producer.h"
#include "lidar_client.h"
#include "lidar_client_communication.h"
#include "log.h"
#include "net_manager.h"
#include "quor_lidar_packet_utils.h"
#include "quor_lidar_packet_v1_adapt.h"
#include "stage_client_read_file.h"
#include "stage_client_read_pcap.h"
#include "utils.h"

namespace quorvane {

namespace {

constexpr size_t kUnitSize = QuorLidarClient::kMaxPacketSize;  // a packet pool unit

// The magic is tested first because the type is read through the data packet layout, which other
// packets do not have.
bool is_point_packet(const QuorCommonHeader* h) {
  return h->magic == kQuorDataPacketMagic &&
         quor_item_type_in(reinterpret_cast<const QuorDataPacket*>(h)->type, kQuorPointItemTypeMask);
}

}  // namespace

// ---- StageClientReadConfig ----------------------------------------------------------------

int32_t StageClientReadConfig::misorder_correct_enable() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return misorder_correct_enable_;
}

int StageClientReadConfig::set_key_value_(const std::string& key, double value) {
  if (key == "misorder_correct_enable") {
    // Clamped while still a double, because converting a value outside the int32_t range is
    // undefined: 1.9 becomes 1, 3e9 becomes 2147483647.
    double t = trunc(value);
    if (t > 2147483647.0) t = 2147483647.0;
    if (t < -2147483648.0) t = -2147483648.0;
    std::lock_guard<std::mutex> lock(mutex_);
    misorder_correct_enable_ = (int32_t)t;
  }
  // An unknown key returns 0 as well, so the result does not tell a caller whether the key was
  // taken.
  return 0;
}

// No setting of this stage takes a string, so every string value is refused.
int StageClientReadConfig::set_key_value_(const std::string&, std::string) { return -1; }

// ---- BaseInput ----------------------------------------------------------------------------

BaseInput::BaseInput(QuorLidarClient* lidar, const QuorLidarSourceCtx& ctx)
    : lidar_(lidar), source_(ctx.source_type), ctx_(ctx) {}

BaseInput::~BaseInput() = default;

int BaseInput::start() {
  reading_ = true;
  return 1;
}

// Only clears the flag that the read loops poll and does not wait for them; a reader blocked in a
// receive sees it when that call returns.
void BaseInput::stop() { reading_ = false; }

// ---- StageClientRead ----------------------------------------------------------------------

StageClientRead::StageClientRead(QuorLidarClient* lidar, LidarClientCommunication* comm,
                                 const void* source)
    : lidar_(lidar),
      misorder_queue_(&StageClientRead::window_deliver_, &StageClientRead::window_release_, this,
                      MisorderBufQueue::kDefaultMaxCached),
      source_(0),
      lidar_comm_(comm),
      state_(QuorLidarBase::STATE_INIT) {
  lidar_.add_config(&config_);
  config_copy_.copy_from_src(&config_);
  QUOR_CHECK(source, "%s null source", get_name_());
  memcpy(&ctx_, source, sizeof(ctx_));
  source_ = ctx_.source_type;
  create_input_(lidar, source);
  if (input_) input_->misorder_correct_enable_ = config_copy_.misorder_correct_enable();
}

StageClientRead::~StageClientRead() {
  free_cached_packet();
  input_.reset();
  std::unique_lock<std::mutex> lock(state_mutex_);
  QUOR_CHECK(state_ == QuorLidarBase::STATE_INIT, "invalid state=%d", state_);
}

int StageClientRead::create_input_(QuorLidarClient* lidar, const void* source) {
  const QuorLidarSourceCtx& ctx = *static_cast<const QuorLidarSourceCtx*>(source);
  std::unique_ptr<BaseInput> input;
  if (ctx.source_type == SOURCE_FILE || ctx.source_type == SOURCE_PCAP) {
    // Replay pacing: up to 100 a rate in MB/s, above it a multiple of real time in units
    // of 1/10000; a negative value leaves both as they are.
    if (ctx.play_rate > 100) {
      lidar_.set_replay_pacing(0, ctx.play_rate / 10000.0);
    } else if (ctx.play_rate >= 0) {
      lidar_.set_replay_pacing(ctx.play_rate, 0.0);
    }
  }
  switch (ctx.source_type) {
    case SOURCE_UDP:
      input = std::make_unique<UdpInput>(lidar, ctx, lidar_comm_);
      break;
    case SOURCE_FILE: {
      auto file = std::make_unique<FileInput>(lidar, ctx);
      file->set_file_play_rate();
      input = std::move(file);
      break;
    }
    case SOURCE_PCAP: {
      auto pcap = std::make_unique<PcapInput>(lidar, ctx);
      pcap->set_file_play_rate();
      input = std::move(pcap);
      break;
    }
    case SOURCE_TCP:
      input = std::make_unique<TcpInput>(lidar, ctx, lidar_comm_);
      break;
    default:
      QUOR_LOG(QUOR_LOG_ERROR, "invalid type %d", ctx.source_type);
      return 0;
  }
  if (ctx.source_type == SOURCE_FILE || ctx.source_type == SOURCE_PCAP)
    QUOR_LOG(QUOR_LOG_INFO, "filename: %s, play_round: %d", static_cast<FileInput*>(input.get())->filename_, 0);
  input->misorder_correct_enable_ = 0;
  input->reading_ = false;
  input->need_reset_ = true;
  input->deliver_ = [this](QuorCommonHeader* p) { add_deliver_packet_(p); };
  input->deliver_after_correct_ = [this](QuorDataPacket* p) {
    return add_deliver_packet_after_correct_(p);
  };
  input->send_fatal_ = [this] { send_fatal_message_(); };
  input_ = std::move(input);
  return 1;
}

int StageClientRead::process(void* job, void* ctx, bool /*process*/) {
  StageClientRead* stage = static_cast<StageClientRead*>(ctx);
  // The client's stop waits for the read job: a stop from a message it raises must not.
  const auto own = stage->lidar_.own_thread_scope();
  return stage->process_job_(job);
}

int StageClientRead::process_job_(void* /*job*/) {
  config_copy_.copy_from_src(&config_);
  if (input_) input_->misorder_correct_enable_ = config_copy_.misorder_correct_enable();
  start_reading_();

  int ret = 0;
  if (!input_) {
    // No input could be made for the source: nothing can be read.
    ret = -1;
  } else {
    switch (source_) {
      case SOURCE_FILE:
      case SOURCE_PCAP:
        QUOR_LOG(QUOR_LOG_INFO, "read from file");
        while (true) {
          FileInput* file = static_cast<FileInput*>(input_.get());
          const int32_t round = file->round_;
          int r = input_->read_data();
          // The file starts again: its sequence numbers start over in the loss summary.
          if (file->round_ != round) lidar_.add_deliver_round_end();
          if (r == -3) {
            lidar_.raise_message(QUOR_MESSAGE_LEVEL_INFO, QUOR_MESSAGE_CODE_END_OF_INPUT,
                                 "%s reach file end", get_name_());
            ret = 0;
            break;
          }
          ret = r;
          if (stopping_or_stopped_()) break;
        }
        break;
      case SOURCE_TCP:
        QUOR_LOG(QUOR_LOG_INFO, "read from tcp");
        ret = input_->read_data();
        break;
      case SOURCE_UDP:
        QUOR_LOG(QUOR_LOG_INFO, "read from udp");
        ret = input_->read_data();
        break;
      default:
        QUOR_CHECK(false, "invalid source %d", source_);
    }
  }
  if (ret != 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "ret is %d", ret);
    send_fatal_message_();
  }
  {
    std::unique_lock<std::mutex> lock(state_mutex_);
    QUOR_CHECK(state_ == QuorLidarBase::STATE_READING || state_ == QuorLidarBase::STATE_STOPPING,
               "%s state=%d", get_name_(), state_);
    state_ = QuorLidarBase::STATE_STOPPED;
    if (input_) input_->stop();
    QUOR_LOG(QUOR_LOG_INFO, "%s reader new state %d", get_name_(), (int)QuorLidarBase::STATE_STOPPED);
  }
  state_cond_.notify_all();
  return ret;
}

void StageClientRead::start_reading_() {
  {
    std::unique_lock<std::mutex> lock(state_mutex_);
    QUOR_CHECK(state_ == QuorLidarBase::STATE_INIT, "%s state=%d", get_name_(), state_);
    state_ = QuorLidarBase::STATE_READING;
    // Set under state_mutex_ together with READING, so that stop(), once it sees READING, can be
    // sure its own clearing of the flag comes later.
    if (input_) input_->start();
  }
  state_cond_.notify_all();
}

bool StageClientRead::stopping_or_stopped_() {
  free_cached_packet();
  std::unique_lock<std::mutex> lock(state_mutex_);
  if (state_ == QuorLidarBase::STATE_STOPPING || state_ == QuorLidarBase::STATE_STOPPED) {
    QUOR_LOG(QUOR_LOG_INFO, "stop reading because of stop signal");
    if (input_) input_->stop();
    return true;
  }
  return false;
}

void StageClientRead::stop() {
  if (input_) input_->stop();
  QUOR_LOG(QUOR_LOG_INFO, "%s stop", get_name_());
  std::unique_lock<std::mutex> lock(state_mutex_);
  while (state_ == QuorLidarBase::STATE_INIT) {
    QUOR_LOG(QUOR_LOG_INFO, "%s wait for state %d", get_name_(), state_);
    state_cond_.wait(lock);
  }
  QUOR_CHECK(state_ == QuorLidarBase::STATE_READING || state_ == QuorLidarBase::STATE_STOPPING ||
                 state_ == QuorLidarBase::STATE_STOPPED,
             "%s state=%d, forget to call start before stop?", get_name_(), state_);
  if (state_ == QuorLidarBase::STATE_READING) {
    state_ = QuorLidarBase::STATE_STOPPING;
    if (input_) input_->stop();
  }
  state_cond_.notify_all();
  while (state_ == QuorLidarBase::STATE_STOPPING) {
    QUOR_LOG(QUOR_LOG_INFO, "%s wait for state %d", get_name_(), state_);
    state_cond_.wait(lock);
  }
}

// Makes the stage ready for another run or for destruction. Call it only after stop() has
// returned: process_job_ checks at its end for READING or STOPPING and would find INIT.
void StageClientRead::final_cleanup() {
  {
    std::unique_lock<std::mutex> lock(state_mutex_);
    state_ = QuorLidarBase::STATE_INIT;
  }
  state_cond_.notify_all();
}

int32_t StageClientRead::get_state() {
  std::unique_lock<std::mutex> lock(state_mutex_);
  return state_;
}

const char* StageClientRead::get_name_() const { return lidar_.name(); }

void StageClientRead::send_fatal_message_() {
  lidar_.raise_message(QUOR_MESSAGE_LEVEL_CRITICAL, QUOR_MESSAGE_CODE_CANNOT_READ,
                       "cannot read from lidar %s", get_name_());
}

bool StageClientRead::recorder_wanted_() {
  // A hint, read per packet without the mutex: the recorder stage reads the callback
  // itself under it, and frees a copy made for a callback cancelled meanwhile.
  return lidar_.recorder_set(kRecorderTypeRead);
}

void StageClientRead::add_deliver_packet_(QuorCommonHeader* packet) {
  const uint32_t size = packet->size;
  if (size > kUnitSize) {
    // Cannot happen for a checked packet; a unit cannot hold more.
    uint64_t n = oversize_dropped_.fetch_add(1) + 1;
    if (n % 100 == 1) QUOR_LOG(QUOR_LOG_WARN, "%s drop packet of size %u, %lu dropped", get_name_(), size, (unsigned long)n);
    lidar_.free_buffer(packet);
    return;
  }
  lidar_.stats_update_packet_bytes(ResourceStats::READ, 1, size);
  if (recorder_wanted_()) {
    void* copy = lidar_.alloc_buffer(kUnitSize);
    if (copy) {
      memcpy(copy, packet, size);
      lidar_.add_recorder_job(copy);
    } else {
      uint64_t n = recorder_copies_skipped_.fetch_add(1) + 1;
      if (n % 100 == 1) QUOR_LOG(QUOR_LOG_WARN, "%s no buffer for the recorder copy, %lu skipped", get_name_(), (unsigned long)n);
    }
  }
  lidar_.add_deliver_job(packet);
}

// When the window calls this from within add or flush_all, misorder_mutex_ is held, so nothing on
// this path may lock it again.
void StageClientRead::window_deliver_(void* ctx, QuorDataPacket* packet) {
  static_cast<StageClientRead*>(ctx)->add_deliver_packet_(&packet->common);
}

void StageClientRead::window_release_(void* ctx, QuorDataPacket* packet) {
  static_cast<StageClientRead*>(ctx)->lidar_.free_buffer(packet);
}

int StageClientRead::add_deliver_packet_after_correct_(QuorDataPacket* packet) {
  std::lock_guard<std::mutex> lock(misorder_mutex_);
  // Read and cleared in one step, so that a reset requested by a reader just afterwards is kept
  // for the next packet instead of being lost.
  const bool reset = input_ ? input_->need_reset_.exchange(false) : false;
  misorder_queue_.add(packet, reset);
  return 0;
}

void StageClientRead::free_cached_packet() {
  std::lock_guard<std::mutex> lock(misorder_mutex_);
  misorder_queue_.free_all();
}

void StageClientRead::flush_cached_packet() {
  std::lock_guard<std::mutex> lock(misorder_mutex_);
  misorder_queue_.flush_all();
}

// ---- UdpInput -----------------------------------------------------------------------------

const int32_t UdpInput::kGetUdpPortIntervalMsArray[5] = {500, 500, 1000, 1500, 2000};

UdpInput::UdpInput(QuorLidarClient* lidar, const QuorLidarSourceCtx& ctx,
                   LidarClientCommunication* comm)
    : BaseInput(lidar, ctx), comm_(comm), udp_port_(ctx.udp_port) {}

UdpInput::~UdpInput() {
  std::lock_guard<std::mutex> lock(counter_mutex_);
  if (data_jumps_ != 0) {
    QUOR_LOG(QUOR_LOG_WARN, "data packet sub_seq interval over 3 counter:%zu delta:%zu repeat counter:%zu",
             (size_t)data_jumps_, (size_t)(data_jumps_ - data_jumps_reported_), (size_t)data_repeats_);
  }
  if (status_jumps_ != 0) {
    QUOR_LOG(QUOR_LOG_WARN, "status packet idx interval over 3 counter:%zu delta:%zu repeat counter:%zu",
             (size_t)status_jumps_, (size_t)(status_jumps_ - status_jumps_reported_),
             (size_t)status_repeats_);
  }
}

// Must use the clock that clock_nanosleep is given in read_udp_, since the end of a hold is an
// absolute time computed from this value.
uint64_t UdpInput::now_ns_() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

// Serves only the throttling of the jump reports. It runs on another clock than now_ns_, so the
// two must not be compared.
uint64_t UdpInput::now_ms_() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

// The counters are written by the reader threads, so this getter and the three below lock the same
// mutex as the writers.
uint64_t UdpInput::data_jumps() const {
  std::lock_guard<std::mutex> lock(counter_mutex_);
  return data_jumps_;
}
uint64_t UdpInput::data_repeats() const {
  std::lock_guard<std::mutex> lock(counter_mutex_);
  return data_repeats_;
}
uint64_t UdpInput::status_jumps() const {
  std::lock_guard<std::mutex> lock(counter_mutex_);
  return status_jumps_;
}
uint64_t UdpInput::status_repeats() const {
  std::lock_guard<std::mutex> lock(counter_mutex_);
  return status_repeats_;
}

void UdpInput::stop() {
  {
    // Under the mutex, so that the waiter cannot miss it between its test and its wait.
    std::lock_guard<std::mutex> lock(stop_mutex_);
    reading_ = false;
  }
  stop_cond_.notify_all();
}

void UdpInput::wait_until_stopping_() {
  std::unique_lock<std::mutex> lock(stop_mutex_);
  stop_cond_.wait(lock, [this] { return !reading_.load(); });
}

int UdpInput::read_data() {
  if (!comm_) {
    QUOR_LOG(QUOR_LOG_ERROR, "%s has no command channel for udp", lidar_.name());
    return 1;
  }
  int pass = 1;
  int port_data = 0, port_message = 0, port_status = 0;
  char ip[64], ip2[64];
  while (true) {
    int attempt = 0;
    while (true) {
      ip[0] = ip2[0] = '\0';
      int r = comm_->get_server_udp_ports_ip(&port_data, &port_message, &port_status, ip,
                                             sizeof(ip), ip2, sizeof(ip2));
      if (r == 0) break;
      QUOR_LOG(QUOR_LOG_ERROR, "cannot get server udp ports %d", r);
      if (++attempt >= 6) return 1;
      if (!reading_.load()) return 0;
      // Wait the next interval of the table, ending early on a stop.
      const auto until = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(kGetUdpPortIntervalMsArray[attempt - 1]);
      while (reading_.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!reading_.load()) return 0;
    }
    QUOR_LOG(QUOR_LOG_INFO, "read udps: data:%d message:%d status:%d ip=%s my_ip=%s", port_data, port_message,
             port_status, ip, ip2);
    if (!reading_.load()) return 0;
    const bool off = ip[0] == '\0' || ip[0] == '0';
    if (off) {
      if (udp_port_ == 0) {
        QUOR_LOG(QUOR_LOG_ERROR, "will not set remote udp port/ip because udp_port is 0 and server udp is off");
        send_fatal_();
        return 1;
      }
      if (pass == 1) {
        QUOR_LOG(QUOR_LOG_INFO, "set_server_udp_ports_ip(%hu)", udp_port_);
        comm_->set_server_udp_ports_ip(udp_port_);
        pass = 2;
        continue;
      }
      QUOR_LOG(QUOR_LOG_ERROR, "cannot set remote udp port/ip");
      send_fatal_();
      return 1;
    }
    if (pass == 1) {
      if (udp_port_ != 0) {
        QUOR_LOG(QUOR_LOG_INFO, "set_server_udp_ports_ip(%hu)", udp_port_);
        comm_->set_server_udp_ports_ip(udp_port_);
      }
      pass = 2;
      continue;
    }
    break;
  }

  if (ip2[0] != '\0') {
    in_addr group{}, iface{};
    if (NetManager::quor_inet_pton(ip, &group) != 1) {
      QUOR_LOG(QUOR_LOG_ERROR, "bad ip m-addr %s", ip);
      send_fatal_();
      return 1;
    }
    if (NetManager::quor_inet_pton(ip2, &iface) != 1) {
      QUOR_LOG(QUOR_LOG_ERROR, "bad ip i-addr %s", ip2);
      send_fatal_();
      return 1;
    }
    mreq_.imr_multiaddr = group;
    mreq_.imr_interface = iface;
    use_multicast_ = true;
    QUOR_LOG(QUOR_LOG_INFO, "use multicast addr %s on interface %s", ip, ip2);
  }

  auto valid_port = [](int p) { return p > 0 && p <= 65535 ? p : 0; };
  port_data = valid_port(port_data);
  port_message = valid_port(port_message);
  port_status = valid_port(port_status);
  if (port_data == 0 && port_message == 0 && port_status == 0) {
    // No reader would start and the client would stay silent: end the read as for a data
    // port that cannot be bound, so that the read stage raises "cannot read from lidar".
    QUOR_LOG(QUOR_LOG_ERROR, "%s: the lidar reports no udp port to read from", lidar_.name());
    return 1;
  }
  if (port_message == port_data) port_message = 0;
  if (port_status == port_data) port_status = 0;
  if (port_status == port_message) port_status = 0;

  data_port_failed_ = false;
  std::vector<std::thread> readers;
  if (port_data) readers.emplace_back([this, port_data] { read_udp_(port_data, true); });
  if (port_message) readers.emplace_back([this, port_message] { read_udp_(port_message, false); });
  if (port_status) readers.emplace_back([this, port_status] { read_udp_(port_status, false); });
  reader_threads_ = (int)readers.size();
  wait_until_stopping_();
  for (std::thread& t : readers) t.join();
  return data_port_failed_.load() ? 1 : 0;
}

// The options hold pointers to locals and to mreq_, which must therefore live until the bind call
// has returned.
int UdpInput::bind_udp_port_(uint16_t port) {
  std::vector<QuorUdpOpt> options;
  if (use_multicast_) {
    options.push_back({IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq_, sizeof(mreq_), "IP_ADD_MEMBERSHIP"});
  }
  // Half a second: bounds how long a silent socket keeps a reader from looking at reading_.
  timeval timeout{0, 500000};
  options.push_back({SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout), "SO_RCVTIMEO"});
  int rcvbuf = 1048576;
  options.push_back({SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf), "SO_RCVBUF"});
  return QuorUdpHelper::bind(port, options);
}

// The receive loop of one reader thread (read_udp_): its socket, its pool units and the
// state of the deliver stage's wake-up.
struct UdpInput::Receiver {
  Receiver(ConsumerProducer* deliver, int port_in, bool data_port_in, int fd_in, uint32_t ip)
      : port(port_in),
        data_port(data_port_in),
        fd(fd_in),
        lidar_ip(ip),
        batch(data_port_in ? kReceiveBatch : 1),
        wake(deliver) {}
  const int port;
  const bool data_port;
  const int fd;
  const uint32_t lidar_ip;
  const int batch;
  // units[0, held) are pool units owned by this reader; a receive call fills the first
  // `got` of them, and a unit whose datagram was handed on is replaced by a new one.
  char* units[kReceiveBatch] = {};
  mmsghdr msgs[kReceiveBatch];
  iovec iov[kReceiveBatch];
  sockaddr_in from[kReceiveBatch];
  int held = 0;
  int offset = 0;
  uint64_t timeouts = 1, next_timeout_report = 1;
  uint64_t no_buffer = 0;
  bool stopped = false;
  // The deliver stage is woken once for a run of packets. On the data port the wake-up is
  // held for a short time after the first packet it holds: about as long as a receive
  // batch takes to arrive at the recent rate (an average of the time between datagrams),
  // kWakeHoldNs at the most, or kSlowWakeHoldNs when datagrams come on average and lately
  // more than half of kWakeHoldNs apart. The reader sleeps until then while the socket gathers the
  // next datagrams, takes them without waiting, and the wake-up goes out as soon as a
  // receive call finds the socket drained (or the queue holds a batch). Slow datagrams
  // that lately came more than half of kSlowWakeHoldNs apart are not held. The other
  // ports wake the stage after every receive call.
  ConsumerProducer::WakeBatch wake;
  uint64_t hold_until_ns = 0;
  uint64_t gap_ns = kWakeHoldNs / kReceiveBatch;
  uint64_t last_gap_ns = 0;  // of the last receive call, for the slow datagrams' hold
  uint64_t last_receive_ns = 0;
};

__attribute__((always_inline)) inline bool UdpInput::take_units_(Receiver& rx) {
  if (rx.held == 0) {
    rx.units[0] = static_cast<char*>(lidar_.alloc_buffer(kUnitSize));
    if (!rx.units[0]) {
      // Every unit is out (the pool logs it): wait for the stages to return some.
      rx.wake.flush();
      if (rx.no_buffer++ % 1000 == 0) QUOR_LOG(QUOR_LOG_WARN, "%s port %d waits for a packet buffer", lidar_.name(), rx.port);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return false;
    }
    rx.held = 1;
  }
  // Further units only while the pool has them to spare: a short batch is no failure.
  while (rx.held < rx.batch) {
    char* unit = static_cast<char*>(lidar_.alloc_buffer(kUnitSize, false));
    if (!unit) break;
    rx.units[rx.held++] = unit;
  }
  return true;
}

__attribute__((always_inline)) inline void UdpInput::prepare_batch_(Receiver& rx) {
  const int batch_offset = rx.offset;
  for (int i = 0; i < rx.held; ++i) {
    rx.iov[i].iov_base = rx.units[i] + batch_offset;
    rx.iov[i].iov_len = kUnitSize - (size_t)batch_offset;
    memset(&rx.msgs[i], 0, sizeof(rx.msgs[i]));
    rx.msgs[i].msg_hdr.msg_name = &rx.from[i];
    rx.msgs[i].msg_hdr.msg_namelen = sizeof(rx.from[i]);
    rx.msgs[i].msg_hdr.msg_iov = &rx.iov[i];
    rx.msgs[i].msg_hdr.msg_iovlen = 1;
  }
}

__attribute__((always_inline)) inline int UdpInput::receive_batch_(Receiver& rx, bool held_wake) {
  // With a wake-up held, this call only takes what is queued already, once the hold has
  // ended. Otherwise it waits (up to the receive timeout) for the first datagram, then
  // takes what is queued. The blocking receive never starts with a wake-up held.
  if (held_wake && rx.hold_until_ns) {
    const timespec until = {(time_t)(rx.hold_until_ns / 1000000000u),
                            (long)(rx.hold_until_ns % 1000000000u)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
    rx.hold_until_ns = 0;
  }
  int got;
  do {
    got = recvmmsg(rx.fd, rx.msgs, (unsigned)rx.held, held_wake ? MSG_DONTWAIT : MSG_WAITFORONE, nullptr);
  } while (got < 0 && errno == EINTR);
  return got;
}

__attribute__((always_inline)) inline void UdpInput::note_empty_receive_(Receiver& rx, int got,
                                                                        bool held_wake) {
  if (held_wake) {
    // The socket is drained: no time-out of the lidar.
    rx.wake.flush();
    rx.hold_until_ns = 0;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  }
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    if (rx.timeouts == rx.next_timeout_report) {
      QUOR_LOG(QUOR_LOG_INFO, "%s", "EAGAIN");
      rx.next_timeout_report *= 2;
    }
    ++rx.timeouts;
  } else if (got < 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "strerror: '%s' recv port=%d, n=%d, fd=%d", strerror(errno), rx.port, got, rx.fd);
  }
}

__attribute__((always_inline)) inline uint64_t UdpInput::note_receive_(Receiver& rx, int got) {
  // One clock read per receive call: the rate estimate and the hold's end; and one on the
  // pipeline's clock for the enqueue time of the call's datagrams.
  const uint64_t received_ns = rx.data_port ? now_ns_() : 0;
  rx.wake.stamp();
  if (rx.data_port) {
    if (rx.last_receive_ns) {
      uint64_t sample = (received_ns - rx.last_receive_ns) / (uint64_t)got;
      rx.last_gap_ns = sample;
      if (sample > kWakeHoldNs) sample = kWakeHoldNs;
      rx.gap_ns = rx.gap_ns - rx.gap_ns / 8 + sample / 8;
    }
    rx.last_receive_ns = received_ns;
  }
  if (rx.timeouts > 1) {
    QUOR_LOG(QUOR_LOG_INFO, "recover from network timeout");
    if (misorder_correct_enable_ && rx.data_port) need_reset_ = true;
    rx.timeouts = rx.next_timeout_report = 1;
  }
  return received_ns;
}

__attribute__((always_inline)) inline void UdpInput::handle_batch_(Receiver& rx, int got,
                                                                  int batch_offset) {
  for (int i = 0; i < got; ++i) {
    char* unit = rx.units[i];
    size_t n = rx.msgs[i].msg_len;
    if (!lidar_.source_ip_check(rx.lidar_ip, rx.from[i].sin_addr.s_addr)) continue;
    if (n < kQuorCommonHeaderSize) {
      QUOR_LOG(QUOR_LOG_WARN, "size too small %d", (int)n);
      continue;
    }
    if (rx.offset != batch_offset) {
      // An earlier datagram of the batch moved the receive offset: this one goes where
      // a receive after that one would have put it, as far as it would have fitted.
      if (n > kUnitSize - (size_t)rx.offset) n = kUnitSize - (size_t)rx.offset;
      memmove(unit + rx.offset, unit + batch_offset, n);
    }
    bool delivered = false;
    handle_datagram_(unit, rx.offset, n, &delivered);
    if (delivered) {
      rx.units[i] = nullptr;
      if (!reading_.load()) {
        rx.stopped = true;
        break;
      }
    }
  }
}

__attribute__((always_inline)) inline void UdpInput::settle_wake_(Receiver& rx, int got, bool held_wake,
                                                                 uint64_t received_ns) {
  if (!rx.data_port || rx.stopped || (held_wake && got < rx.held)) {
    // After the hold, a short batch emptied the socket: the wake-up goes out.
    rx.wake.flush();
    rx.hold_until_ns = 0;
  } else if (!held_wake && rx.wake.pending()) {
    // Datagrams are slow when both the average and the last gap say so: one late
    // datagram does not lengthen a short hold, and a rate that rises is held short
    // at once (a long hold at a high rate would fill the socket's buffer). The last
    // gap also decides whether slow datagrams are held at all.
    const bool slow = rx.gap_ns * 2 > kWakeHoldNs && rx.last_gap_ns * 2 > kWakeHoldNs;
    const uint64_t longest = slow ? kSlowWakeHoldNs : kWakeHoldNs;
    if (slow && rx.last_gap_ns * 2 > longest) {
      // At this rate the hold would seldom catch a second datagram: it would only add
      // its length to the latency and a wake-up of the reader.
      rx.wake.flush();
    } else {
      const uint64_t hold_ns = rx.gap_ns * kReceiveBatch;
      rx.hold_until_ns = received_ns + (hold_ns < longest ? hold_ns : longest);
    }
  }
}

__attribute__((always_inline)) inline void UdpInput::keep_owned_units_(Receiver& rx) {
  // The units still owned (unused, or their datagram dropped) move to the front.
  int kept = 0;
  for (int i = 0; i < rx.held; ++i)
    if (rx.units[i]) rx.units[kept++] = rx.units[i];
  rx.held = kept;
}

int UdpInput::read_udp_(int port, bool data_port) {
  const int fd = bind_udp_port_((uint16_t)port);
  if (fd < 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "bind_udp_port_ failed, port is %d", port);
    if (data_port) {
      // Without its data port the client would stay silent: end the read so that the
      // read stage raises "cannot read from lidar".
      data_port_failed_ = true;
      stop();
    }
    return -1;
  }
  QUOR_LOG(QUOR_LOG_INFO, "recvfrom UDP %d", port);
  const uint32_t lidar_ip = lidar_.get_specified_ip();
  if (!reading_.load()) {
    QUOR_LOG(QUOR_LOG_INFO, "stop reading because of stop signal");
    close(fd);
    return 0;
  }
  Receiver rx(lidar_.deliver_queue(), port, data_port, fd, lidar_ip);
  if (data_port) {
    // The hold is short: a coarse timer would lengthen it by its default slack of 50 us.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  }
  while (!rx.stopped && reading_.load()) {
    if (!take_units_(rx)) continue;
    const int batch_offset = rx.offset;
    prepare_batch_(rx);
    const bool held_wake = rx.wake.pending();
    const int got = receive_batch_(rx, held_wake);
    if (got <= 0) {
      note_empty_receive_(rx, got, held_wake);
      continue;
    }
    const uint64_t received_ns = note_receive_(rx, got);
    handle_batch_(rx, got, batch_offset);
    settle_wake_(rx, got, held_wake, received_ns);
    keep_owned_units_(rx);
  }
  rx.wake.flush();
  QUOR_LOG(QUOR_LOG_INFO, "stop reading because of stop signal");
  for (int i = 0; i < rx.held; ++i) lidar_.free_buffer(rx.units[i]);
  close(fd);
  return 0;
}

void UdpInput::handle_datagram_(char* buffer, int& offset, size_t n, bool* delivered) {
  char* packet = buffer + offset;
  const QuorCommonHeader* h = reinterpret_cast<const QuorCommonHeader*>(packet);
  const uint16_t magic = h->magic;
  const uint8_t major = h->major_version;
  bool data_repeated = false, status_repeated = false;
  bool pass = false;

  if (major == 1) {
    if (magic == kQuorDataPacketMagic) {
      // The protocol-1 check first: an invalid packet must not move the counter.
      pass = n >= 54 && QuorPacketV1Adapt::check_data_packet_v1_and_convert_packet(&packet, n, offset) &&
             verify_quor_data_packet_counter(*reinterpret_cast<QuorDataPacket*>(packet), &data_repeated);
    } else if (magic == kQuorStatusPacketMagic) {
      pass = QuorPacketV1Adapt::check_status_packet_v1_and_convert_packet(&packet, n, offset);
    }
  } else if (major >= 2) {
    if (magic == kQuorDataPacketMagic) {
      pass = QuorDataPacketUtils::check_data_packet(*reinterpret_cast<QuorDataPacket*>(packet), n) &&
             verify_quor_data_packet_counter(*reinterpret_cast<QuorDataPacket*>(packet), &data_repeated);
    } else if (magic == kQuorStatusPacketMagic) {
      pass = QuorDataPacketUtils::check_status_packet(*reinterpret_cast<QuorStatusPacket*>(packet), n) &&
             verify_quor_status_packet_counter(*reinterpret_cast<QuorStatusPacket*>(packet), &status_repeated);
    }
  }

  if (!pass) {
    const QuorDataPacket* d = reinterpret_cast<const QuorDataPacket*>(packet);
    if (data_repeated) {
      QUOR_LOG(QUOR_LOG_WARN, "same data packet - idx:%zu sub_seq: %u", (size_t)d->idx, (unsigned)d->sub_seq);
    } else if (status_repeated) {
      QUOR_LOG(QUOR_LOG_WARN, "same status packet - idx:%zu",
               (size_t)reinterpret_cast<const QuorStatusPacket*>(packet)->idx);
    } else {
      QUOR_LOG(QUOR_LOG_WARN, "bad packet magic=0x%x size=%d", (unsigned)magic, (int)n);
    }
    return;
  }
  // The pool takes back a unit by its start: a packet received behind the protocol-1
  // offset but not moved by the upgrade goes to the start of its unit.
  if (packet != buffer) {
    const uint32_t size = reinterpret_cast<const QuorCommonHeader*>(packet)->size;
    memmove(buffer, packet, size);
    packet = buffer;
  }
  QuorCommonHeader* out = reinterpret_cast<QuorCommonHeader*>(packet);
  *delivered = true;
  if (misorder_correct_enable_ && is_point_packet(out)) {
    deliver_after_correct_(reinterpret_cast<QuorDataPacket*>(out));
  } else {
    deliver_(out);
  }
}

// True for a step of more than jump_threshold_ in either direction, except across the wrap.
// Assuming a range of 0 to 65535 and a threshold of 3, going from 10 to 14 is a jump and from 10
// to 13 is not; from 65534 to 1 the distance 65533 exceeds 65532, so it counts as a wrap.
bool UdpInput::verify_counter_process(int current, int last) const {
  const int d = current > last ? current - last : last - current;
  if (last > counter_max_ - jump_threshold_ || last < counter_min_ + jump_threshold_) {
    if (d > counter_max_ - counter_min_ - jump_threshold_) return false;
  }
  return d > jump_threshold_;
}

bool UdpInput::verify_quor_data_packet_counter(const QuorDataPacket& packet, bool* repeated) {
  const uint8_t type = packet.type;
  if (type == 2 || type == 3 || type == 100 || type == 102) return true;
  const uint16_t sub_seq = packet.sub_seq;
  std::lock_guard<std::mutex> lock(counter_mutex_);
  if (first_data_count_ < 5) {
    ++first_data_count_;
    last_data_sub_seq_ = sub_seq;
    if (sub_seq == 0) ++zero_sub_seq_count_;
    return true;
  }
  if (zero_sub_seq_count_ > 4) return true;
  if (sub_seq == last_data_sub_seq_) {
    *repeated = true;
    ++data_repeats_;
    return false;
  }
  if (verify_counter_process(sub_seq, last_data_sub_seq_)) {
    ++data_jumps_;
    const uint64_t now = now_ms_();
    if (now - data_report_ms_ > (uint64_t)report_interval_ms_) {
      QUOR_LOG(QUOR_LOG_WARN, "data packet sub_seq interval over 3 counter:%zu delta:%zu repeat counter:%zu",
               (size_t)data_jumps_, (size_t)(data_jumps_ - data_jumps_reported_), (size_t)data_repeats_);
      data_jumps_reported_ = data_jumps_;
      data_report_ms_ = now;
    }
  }
  last_data_sub_seq_ = sub_seq;
  return true;
}

bool UdpInput::verify_quor_status_packet_counter(const QuorStatusPacket& packet, bool* repeated) {
  const uint16_t idx = (uint16_t)(packet.idx & 0xFFFF);
  std::lock_guard<std::mutex> lock(counter_mutex_);
  if (first_status_) {
    last_status_idx_ = idx;
    first_status_ = false;
    return true;
  }
  if (idx == last_status_idx_) {
    *repeated = true;
    ++status_repeats_;
    return false;
  }
  if (verify_counter_process(idx, last_status_idx_)) {
    ++status_jumps_;
    const uint64_t now = now_ms_();
    if (now - status_report_ms_ > (uint64_t)report_interval_ms_) {
      QUOR_LOG(QUOR_LOG_WARN, "status packet idx interval over 3 counter:%zu delta:%zu repeat counter:%zu",
               (size_t)status_jumps_, (size_t)(status_jumps_ - status_jumps_reported_),
               (size_t)status_repeats_);
      status_jumps_reported_ = status_jumps_;
      status_report_ms_ = now;
    }
  }
  last_status_idx_ = idx;
  return true;
}

}  // namespace quorvane
