// Stateless helpers: CRC-32C, thread priority, address and file helpers, UDP sockets.
#include "utils.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <nmmintrin.h>
#include <immintrin.h>
#include <wmmintrin.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "log.h"

namespace quorvane {

const char* QuorUtils::white_space_ = "\t\n\v\f\r ";

namespace {

// The crc32 instruction has a latency of several cycles but accepts a new word every
// cycle, so long inputs are cut into three lanes of equal length whose CRCs run side by
// side and are then joined: with no inversion the update is linear, and the CRC of A B C
// is crc(A) x^(16 L) + crc(B) x^(8 L) + crc(C) (mod P) for lanes of L bytes, the first
// lane starting from the running value and the others from 0. The two shifts are
// carry-less multiplications by x^(8 n - 33) mod P, reduced by one more crc32 step.

// x^n mod P in the bit-reversed form of the crc32 instruction (bit 31 = x^0).
constexpr uint32_t crc32c_x_pow(unsigned n) {
  uint32_t k = 0x80000000u;
  for (unsigned i = 0; i < n; ++i) k = (k >> 1) ^ (0x82F63B78u & (0u - (k & 1u)));
  return k;
}

inline uint64_t load_word(const uint8_t* p) {
  uint64_t word;
  memcpy(&word, p, 8);
  return word;
}

template <size_t kLane>
__attribute__((target("sse4.2,pclmul"))) uint64_t crc32_lanes(uint64_t c, const uint8_t*& p, size_t& len) {
  static_assert(kLane % 8 == 0 && kLane >= 16, "lanes are whole words");
  constexpr uint64_t k1 = crc32c_x_pow(8 * kLane - 33);      // shift over one lane
  constexpr uint64_t k2 = crc32c_x_pow(8 * 2 * kLane - 33);  // shift over two lanes
  while (len >= 3 * kLane) {
    uint64_t a = c, b = 0, d = 0;
    for (size_t i = 0; i < kLane; i += 8) {
      a = _mm_crc32_u64(a, load_word(p + i));
      b = _mm_crc32_u64(b, load_word(p + kLane + i));
      d = _mm_crc32_u64(d, load_word(p + 2 * kLane + i));
    }
    const __m128i sa = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(a)),
                                            _mm_cvtsi64_si128(static_cast<long long>(k2)), 0);
    const __m128i sb = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(b)),
                                            _mm_cvtsi64_si128(static_cast<long long>(k1)), 0);
    c = d ^ _mm_crc32_u64(0, static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_xor_si128(sa, sb))));
    p += 3 * kLane;
    len -= 3 * kLane;
  }
  return c;
}

__attribute__((target("sse4.2,pclmul"))) uint64_t crc32_long(uint64_t c, const uint8_t*& p, size_t& len) {
  c = crc32_lanes<512>(c, p, len);
  c = crc32_lanes<128>(c, p, len);
  return crc32_lanes<32>(c, p, len);
}

// With 512-bit carry-less multiplication the input is folded instead: sixteen 16-byte
// lanes (four registers of four) hold a 256-byte value congruent, mod P, to the data read
// so far; each step multiplies every lane by x^2048 (two 64 x 32-bit products per lane, by
// x^(2048 + 64 - 33) for its first eight bytes and x^(2048 - 33) for its last eight) and
// adds the next 256 bytes. The lanes are then folded into one, whose 16 bytes the crc32
// instruction reduces from 0: with no inversion, CRC(s, M) = CRC(0, M with s added to its
// first four bytes), and data of the same value mod P give the same CRC.
#define QUOR_FOLD_TARGET __attribute__((target("sse4.2,pclmul,avx512f,vpclmulqdq")))

// The factors that move a lane kBits further: for its bytes 0-7 and 8-15.
template <unsigned kBits>
struct FoldFactors {
  static constexpr long long first = crc32c_x_pow(kBits + 64 - 33);
  static constexpr long long second = crc32c_x_pow(kBits - 33);
};

template <unsigned kBits>
QUOR_FOLD_TARGET inline __m512i fold_factors512() {
  using F = FoldFactors<kBits>;
  return _mm512_setr_epi64(F::first, F::second, F::first, F::second, F::first, F::second, F::first, F::second);
}

template <unsigned kBits>
QUOR_FOLD_TARGET inline __m128i fold_factors128() {
  using F = FoldFactors<kBits>;
  return _mm_set_epi64x(F::second, F::first);
}

// acc times x^kBits (per 128-bit lane, kBits given by the factors k), plus data.
QUOR_FOLD_TARGET inline __m512i fold512(__m512i acc, __m512i k, __m512i data) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(acc, k, 0x00), _mm512_clmulepi64_epi128(acc, k, 0x11),
                                   data, 0x96);  // a ^ b ^ c
}

QUOR_FOLD_TARGET inline __m128i fold128(__m128i acc, __m128i k, __m128i data) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(acc, k, 0x00), _mm_clmulepi64_si128(acc, k, 0x11)), data);
}

QUOR_FOLD_TARGET uint64_t crc32_fold(uint64_t c, const uint8_t*& p, size_t& len) {
  // Callers pass at least 256 bytes.
  __m512i a0 = _mm512_xor_si512(_mm512_loadu_si512(p), _mm512_setr_epi64(static_cast<long long>(c), 0, 0, 0, 0, 0, 0, 0));
  __m512i a1 = _mm512_loadu_si512(p + 64);
  __m512i a2 = _mm512_loadu_si512(p + 128);
  __m512i a3 = _mm512_loadu_si512(p + 192);
  p += 256;
  len -= 256;
  const __m512i k2048 = fold_factors512<2048>();
  while (len >= 256) {
    a0 = fold512(a0, k2048, _mm512_loadu_si512(p));
    a1 = fold512(a1, k2048, _mm512_loadu_si512(p + 64));
    a2 = fold512(a2, k2048, _mm512_loadu_si512(p + 128));
    a3 = fold512(a3, k2048, _mm512_loadu_si512(p + 192));
    p += 256;
    len -= 256;
  }
  // Four registers into one: a0 x^1536 + a1 x^1024 + a2 x^512 + a3.
  const __m512i k512 = fold_factors512<512>();
  a3 = fold512(a2, k512, a3);
  a3 = fold512(a1, fold_factors512<1024>(), a3);
  a3 = fold512(a0, fold_factors512<1536>(), a3);
  while (len >= 64) {
    a3 = fold512(a3, k512, _mm512_loadu_si512(p));
    p += 64;
    len -= 64;
  }
  // Four lanes into one, then the remaining whole lanes of input.
  __m128i lanes[4];
  _mm512_storeu_si512(lanes, a3);
  const __m128i k128 = fold_factors128<128>();
  __m128i one = fold128(lanes[2], k128, lanes[3]);
  one = fold128(lanes[1], fold_factors128<256>(), one);
  one = fold128(lanes[0], fold_factors128<384>(), one);
  while (len >= 16) {
    one = fold128(one, k128, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    p += 16;
    len -= 16;
  }
  const uint64_t r = _mm_crc32_u64(0, static_cast<uint64_t>(_mm_cvtsi128_si64(one)));
  return _mm_crc32_u64(r, static_cast<uint64_t>(_mm_extract_epi64(one, 1)));
}

#undef QUOR_FOLD_TARGET

bool have_pclmul() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul");
}

bool have_vpclmul512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq");
}

const bool kHavePclmul = have_pclmul();
const bool kHaveVpclmul512 = have_vpclmul512();

}  // namespace

namespace crc_internal {

// The update without the 512-bit folding, for the tests on machines that have it.
uint32_t crc32_without_fold(uint32_t crc, const void* data, size_t len);

}  // namespace crc_internal

namespace {

uint32_t crc32_finish(uint64_t c, const uint8_t* p, size_t len) {
  // Eight-byte steps give the same value as the four-byte words they contain.
  while (len >= 8) {
    c = _mm_crc32_u64(c, load_word(p));
    p += 8;
    len -= 8;
  }
  uint32_t crc = (uint32_t)c;
  if (len & 4) {
    uint32_t word;
    memcpy(&word, p, 4);
    crc = _mm_crc32_u32(crc, word);
    p += 4;
  }
  if (len & 2) {
    uint16_t half;
    memcpy(&half, p, 2);
    crc = _mm_crc32_u16(crc, half);
    p += 2;
  }
  if (len & 1) crc = _mm_crc32_u8(crc, *p);
  return crc;
}

}  // namespace

uint32_t QuorUtils::crc32_do(uint32_t crc, const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint64_t c = crc;
  if (len >= 256 && kHaveVpclmul512) {
    c = crc32_fold(c, p, len);
  } else if (len >= 3 * 32 && kHavePclmul) {
    c = crc32_long(c, p, len);
  }
  return crc32_finish(c, p, len);
}

uint32_t crc_internal::crc32_without_fold(uint32_t crc, const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint64_t c = crc;
  if (len >= 3 * 32 && kHavePclmul) c = crc32_long(c, p, len);
  return crc32_finish(c, p, len);
}

void QuorUtils::set_self_thread_priority(int priority) {
  pthread_t self = pthread_self();
  int policy = 0;
  struct sched_param param;
  memset(&param, 0, sizeof param);
  int r = pthread_getschedparam(self, &policy, &param);
  if (r != 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "strerror: '%s' getschedparam %d", strerror(r), r);
    return;
  }
  if (priority == 0) return;
  int target;
  if (priority < 0) {
    policy = SCHED_IDLE;
    target = 0;
  } else {
    policy = SCHED_FIFO;
    long sum = (long)param.sched_priority + priority;
    target = sum > 99 ? 99 : (sum < 0 ? 0 : (int)sum);
  }
  param.sched_priority = target;
  r = pthread_setschedparam(self, policy, &param);
  if (r != 0) {
    QUOR_LOG(QUOR_LOG_WARN, "strerror: '%s' setschedparam(%d)", strerror(r), target);
    return;
  }
  r = pthread_getschedparam(self, &policy, &param);
  if (r != 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "strerror: '%s' getschedparam 2 %d", strerror(r), r);
    return;
  }
  if (param.sched_priority == target) {
    QUOR_LOG(QUOR_LOG_INFO, "set thread priority to %d (%d)", param.sched_priority, policy);
  } else {
    QUOR_LOG(QUOR_LOG_ERROR, "current priority=%d (%d), target is %d", param.sched_priority,
             policy, target);
  }
}

bool QuorUtils::check_ip_valid(const char* ip) {
  if (ip == nullptr || ip[0] == 0) return false;
  if (strcmp(ip, "0.0.0.0") == 0) return false;
  if (strcmp(ip, "eth0") == 0) return true;
  struct in_addr addr;
  return inet_pton(AF_INET, ip, &addr) == 1;
}

int QuorUtils::open_file(const char* path, int flags, int mode) {
  int fd = open(path, flags, mode);
  if (fd >= 0) {
    QUOR_LOG(QUOR_LOG_INFO, "open %s", path);
    return fd;
  }
  QUOR_LOG(QUOR_LOG_INFO, "cannot open %s", path);
  const char* pwd = getenv("PWD");
  if (pwd == nullptr) {
    QUOR_LOG(QUOR_LOG_ERROR, "cannot get pwd, cannot open file");
    return -3;
  }
  std::string joined = std::string(pwd) + "/" + path;
  fd = open(joined.c_str(), flags, mode);
  if (fd < 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "strerror: '%s' cannot open %s", strerror(errno), joined.c_str());
    return -1;
  }
  QUOR_LOG(QUOR_LOG_INFO, "open %s", joined.c_str());
  return fd;
}

int QuorUtils::close_fd(int fd) { return close(fd); }

std::string QuorUtils::get_current_time_str(const std::string& format) {
  char buf[80];
  time_t now = time(nullptr);
  struct tm tm_local;
  if (localtime_r(&now, &tm_local) == nullptr) return std::string();
  size_t n = strftime(buf, sizeof buf, format.c_str(), &tm_local);
  return std::string(buf, n);
}

int QuorUtils::list_file(const std::string& dir, const std::string& pattern,
                         std::vector<std::string>* files) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    QUOR_LOG(QUOR_LOG_ERROR, "open dir %s error", dir.c_str());
    return -1;
  }
  const bool has_slash = !dir.empty() && dir.back() == '/';
  while (struct dirent* e = readdir(d)) {
    if (strstr(e->d_name, pattern.c_str()) == nullptr) continue;
    if (files != nullptr) files->push_back(has_slash ? dir + e->d_name : dir + "/" + e->d_name);
  }
  closedir(d);
  return 0;
}

int QuorUdpHelper::bind(uint16_t port, const std::vector<QuorUdpOpt>& options) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "strerror: '%s' udp listener socket creation error %d",
             strerror(errno), fd);
    return -1;
  }
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "udp listener set reuse address error");
    close(fd);
    return -1;
  }
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    QUOR_LOG(QUOR_LOG_ERROR, "strerror: '%s' failed to bind to port:%d", strerror(errno), port);
    close(fd);
    return -1;
  }
  for (const QuorUdpOpt& opt : options) {
    if (setsockopt(fd, opt.level, opt.optname, opt.optval, opt.optlen) == 0) continue;
    const char* name = opt.name ? opt.name : "";
    QUOR_LOG(QUOR_LOG_INFO, "opt: %d, %d, %p, %u, %s", opt.level, opt.optname, opt.optval,
             (unsigned)opt.optlen, name);
    QUOR_LOG(QUOR_LOG_WARN, "setsockopt %s error %hu", name, port);
  }
  return fd;
}

}  // namespace quorvane
