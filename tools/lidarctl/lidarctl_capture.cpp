// Raw capture of lidarctl: the lidar's data stream, or one channel's raw ADC samples,
// recorded into a file behind an optional header with the calibration YAML.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "lidarctl.h"
#include "utils.h"

using quorvane::NetManager;
using quorvane::QuorUtils;

namespace {

constexpr uint32_t CAPABILITIES_REGISTER = 0x1104;
constexpr uint32_t RAW_DATA_DMA_CONTROL_REGISTER = 0x104C;
constexpr uint32_t DMA_CONTROL_REGISTER = 0x1004;
constexpr uint32_t kRawCaptureSupported = 0x10;
// Selects the channel when set beside its number in the bits below. It shares its value with
// kRawCaptureSupported, but that one is tested in another register.
constexpr uint32_t kRawChannelSelect = 0x10;
constexpr uint32_t kDmaRawCapture = 0x2;

// Four blocks make one MiB, so a target in MiB is always reached on a block boundary.
constexpr size_t kBlockSize = 262144;
constexpr size_t kMiB = 1048576;
constexpr size_t kHeaderSize = kMiB;
// 1048560 bytes: with the 12 magic bytes and the 4 length bytes before it, the header fills
// kHeaderSize exactly.
constexpr uint32_t kYamlBlockSize = 0x000FFFF0;
constexpr char kHeaderMagic[12] = {'D', 'E', 'R', 'E', 'R', 'O', 'V', 'I', '1', '0', '0', '0'};
constexpr size_t kMaxFileName = 255;
constexpr size_t kMaxNamePart = 79;

// Negative sizes are test modes typed in place of a size. They open no file, and this one has no
// end of its own.
constexpr int kSizePauseTest = -2;
constexpr int kSizeRecordCheck = -4;
constexpr int kRecordCheckBlocks = 1000;
constexpr size_t kRecordSize = 16;
constexpr int kMaxBadRecordsShown = 16;

// Blocks received by the capture in this process.
int id = 0;

// A decimal number as typed: leading blanks and a sign accepted, trailing text ignored,
// no number read as 0; values beyond int are held at its bounds.
int parse_int(const char* text) {
  long value = strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return (int)value;
}

// The cut to kMaxFileName applies to the joined text including the typed prefix, so an overlong
// prefix costs the suffix first. A negative channel means the ordinary stream and gives ".dat";
// channel 2 gives "_C2.raw".
std::string capture_file_name(const char* prefix, int channel) {
  std::string time_part =
      QuorUtils::get_current_time_str("_ADCData_%m_%d_%Y_%H_%M_%S").substr(0, kMaxNamePart);
  char suffix[kMaxNamePart + 1];
  if (channel >= 0)
    snprintf(suffix, sizeof suffix, "_C%d.raw", channel);
  else
    snprintf(suffix, sizeof suffix, ".dat");
  return (std::string(prefix) + time_part + suffix).substr(0, kMaxFileName);
}

void sleep_us(long us) {
  struct timespec rest = {us / 1000000, (us % 1000000) * 1000};
  // An interrupted nanosleep stores the time left in `rest`, so the retry sleeps only the
  // remainder.
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

uint32_t le32(const unsigned char* p) {
  // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would
  // overflow into the sign.
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Every 16-byte record of a block must carry a type in the low four bits of its first
// byte other than 0 and 15. A bad record ends the process with status 1 after the
// records from it on are shown.
void check_records(const unsigned char* block, size_t stream_offset) {
  for (size_t off = 0; off + kRecordSize <= kBlockSize; off += kRecordSize) {
    // A first byte of 0x3F gives type 15 and is bad; 0x21 gives type 1 and passes.
    unsigned type = block[off] & 0xF;
    if (type != 0 && type != 15) continue;
    my_error_log("bad type. %zu \n", stream_offset + off);
    size_t shown = 0;
    // The dump stays inside this block, so a bad last record is shown alone.
    for (size_t r = off; r + kRecordSize <= kBlockSize && shown < kMaxBadRecordsShown;
         r += kRecordSize, ++shown) {
      my_error_log("%08x %08x %08x %08x\n", le32(block + r), le32(block + r + 4),
                   le32(block + r + 8), le32(block + r + 12));
    }
    exit(1);
  }
}

}  // namespace

// The callers that stop an old stream before a capture give up only on -1; the stop after a
// capture ignores the result.
int lidar_stop_stream() { return g_cm->send_command_and_print_reply("%s", "stop"); }

// Takes the file prefix and the size in MiB. Channel -1 selects the ".dat" name, and the header is
// always requested, though it is written only when a file is open.
int handle_start(const CommandData&, int argc, const char** argv) {
  if (check_param_count(argc, 2) != 0) return -1;
  int size = parse_int(argv[1]);
  printf("capture_size: %dMB\n", size);
  if (lidar_stop_stream() == -1) return -3;
  return lidar_start_stream(argv[0], size, -1, 1);
}

int handle_raw_raw_capture(const CommandData&, int argc, const char** argv) {
  if (check_param_count(argc, 3) != 0) return -1;
  int channel = parse_int(argv[1]);
  int size = parse_int(argv[2]);
  // A fourth parameter of 0 leaves the header out; without the parameter it is written.
  int header = argc > 3 ? parse_int(argv[3]) : 1;
  if (lidar_stop_stream() == -1) return -1;
  printf("capture_size: %dMB\n", size);
  // The mode is switched before the stream is requested, so a refusal here leaves nothing to undo
  // on the stream side. The detailed code is replaced by -2; the message has already been shown.
  if (set_raw_raw_capture_mode(true, channel) < 0) return -2;
  int captured = lidar_start_stream(argv[0], size, channel, header);
  // The lidar goes back to its normal stream whatever the capture gave.
  int mode_off = set_raw_raw_capture_mode(false, -1);
  // A capture error outranks an error from switching the mode back.
  return captured < 0 ? captured : mode_off;
}

// Enabling checks the capability and the channel first, then selects the channel, and sets the
// capture bit last, so capture is not turned on with an old channel selection. Both directions
// change registers by read, modify and write to keep the other bits. Disabling ignores `channel`.
int set_raw_raw_capture_mode(bool enable, int channel) {
  uint32_t value = 0;
  if (!enable) {
    if (lidar_reg_read(DMA_CONTROL_REGISTER, &value) != 0) {
      my_error_log("Error: cannot read DMA_CONTROL_REGISTER\n");
      return -1;
    }
    handle_command_reg_write(DMA_CONTROL_REGISTER, value & ~kDmaRawCapture);
    return 0;
  }
  if (lidar_reg_read(CAPABILITIES_REGISTER, &value) != 0) {
    my_error_log("Error: cannot read CAPABILITIES_REGISTER\n");
    return -2;
  }
  if ((value & kRawCaptureSupported) == 0) {
    my_error_log("Error : raw capture mode is not supported in firmware\n");
    return -3;
  }
  if (channel < 0 || channel > 3) {
    my_error_log("Error : channel %d is not supported\n", channel);
    return -4;
  }
  if (lidar_reg_read(RAW_DATA_DMA_CONTROL_REGISTER, &value) != 0) {
    my_error_log("Error: cannot read RAW_DATA_DMA_CONTROL_REGISTER\n");
    return -5;
  }
  // Only the low byte is replaced: channel 2 turns 0xAB12CD07 into 0xAB12CD12.
  if (handle_command_reg_write(RAW_DATA_DMA_CONTROL_REGISTER,
                               (value & 0xFFFFFF00u) | kRawChannelSelect | (uint32_t)channel) != 0)
    return -6;
  if (lidar_reg_read(DMA_CONTROL_REGISTER, &value) != 0) {
    my_error_log("Error: cannot read DMA_CONTROL_REGISTER\n");
    return -7;
  }
  return handle_command_reg_write(DMA_CONTROL_REGISTER, value | kDmaRawCapture);
}

// Opens the file, writes the header, requests the stream and copies whole blocks until the target
// is met. Failures return -1 for the preparation, -2 for the start command, -3 for receiving and
// -4 for writing. `channel` affects only the file name.
int lidar_start_stream(const char* prefix, int size_mib, int channel, int header) {
  std::string name = capture_file_name(prefix, channel);
  // One buffer serves the header and then every block of the stream.
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kHeaderSize]());
  if (!buffer) {
    my_error_log("Error: out of memory\n");
    return -1;
  }
  int fd = -1;
  // For sizes of 0 and below, `fd` stays -1, which the later header and close steps test.
  if (size_mib > 0) {
    fd = QuorUtils::open_file(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
      my_error_log("Error: cannot open %s for write\n", name.c_str());
      return -1;
    }
  }
  if (header && fd >= 0) {
    // The buffer starts zeroed, so whatever the call leaves untouched is stored as zeros. If the
    // call fails, the capture continues and the file begins directly with stream data, without the
    // magic.
    int ret = g_cm->get_geo_yaml((char*)buffer.get(), kYamlBlockSize);
    if (ret != 0) {
      my_error_log("cannot get yaml file %d\n", ret);
    } else {
      // Most significant byte first: 00 0F FF F0.
      unsigned char length[4] = {(unsigned char)(kYamlBlockSize >> 24),
                                 (unsigned char)(kYamlBlockSize >> 16),
                                 (unsigned char)(kYamlBlockSize >> 8),
                                 (unsigned char)kYamlBlockSize};
      const char* failure = nullptr;
      if (NetManager::write_full_buffer(fd, kHeaderMagic, sizeof kHeaderMagic) !=
          (long)sizeof kHeaderMagic)
        failure = "Cannot write header\n";
      else if (NetManager::write_full_buffer(fd, length, sizeof length) != (long)sizeof length)
        failure = "Cannot write size\n";
      else if (NetManager::write_full_buffer(fd, buffer.get(), kYamlBlockSize) !=
               (long)kYamlBlockSize)
        failure = "Cannot write yaml\n";
      if (failure) {
        my_error_log("%s", failure);
        close(fd);
        return -1;
      }
    }
  }

  // Requested only after the header is written, so block reception can begin as soon as the socket
  // is returned. This function then closes the socket.
  int sock = g_cm->send_command_return_fd(nullptr, nullptr, "%s", "start");
  if (sock < 0) {
    if (fd >= 0) close(fd);
    return -2;
  }

  char* block = (char*)buffer.get();
  // 64 bits: the target overflows an int from 2048 MiB on.
  const int64_t target = size_mib > 0 ? (int64_t)size_mib * (int64_t)kMiB : 0;
  int64_t written = 0;
  unsigned seed = 0;
  int result = 0;
  bool finished = false;
  while (!finished) {
    // Anything but a full block counts as failure, so a partial block never reaches the file.
    if (NetManager::recv_full_buffer(sock, block, kBlockSize, 0) != (long)kBlockSize) {
      my_error_log("Error: recv failed\n");
      close(sock);
      if (fd >= 0) close(fd);
      return -3;
    }
    // Tested before the increment: progress shows at block 1, then at 100001, which is 25000 MiB
    // later.
    if (id % 100000 == 0) printf("id: %d\n", id + 1);
    ++id;
    // Size 0 and negative sizes without a branch below discard their blocks until receiving fails.
    if (size_mib > 0) {
      long ret = NetManager::write_full_buffer(fd, block, kBlockSize);
      if (ret != (long)kBlockSize) {
        my_error_log("Error: error in writing file %zd\n", (ssize_t)ret);
        result = -4;
        break;
      }
      written += (int64_t)kBlockSize;
      if (written >= target) finished = true;
    } else if (size_mib == kSizePauseTest) {
      seed = (unsigned)time(nullptr);
      if (rand_r(&seed) % 10 == 0) {
        // Gives 0 to 15000 microseconds.
        long pause = rand_r(&seed) % 15001;
        if (pause != 0) sleep_us(pause);
      }
    } else if (size_mib == kSizeRecordCheck) {
      // `id` already counts this block, hence the minus one: the third block starts at 524288. The
      // cast makes the product a size_t instead of an int.
      check_records((const unsigned char*)block, (size_t)(id - 1) * kBlockSize);
      if (id >= kRecordCheckBlocks) {
        printf("done\n");
        exit(0);
      }
    }
  }

  // Closing can report a write error that was delayed until now. It is reported only if no write
  // failed before, so one failure gives one message.
  if (fd >= 0 && close(fd) != 0 && result == 0) {
    my_error_log("Error: error in writing file %zd\n", (ssize_t)-1);
    result = -4;
  }
  // A failed write also arrives here, so the lidar is told to stop in that case too.
  close(sock);
  lidar_stop_stream();
  if (result != 0) return result;
  // Reached only by file captures; the other sizes leave the loop through a return or an exit.
  printf("data recorded in %s\n", name.c_str());
  return 0;
}
