// Maintenance commands of lidarctl: versions, network and address settings, frame rate,
// registers and the error code.
#include <arpa/inet.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "lidarctl.h"

using quorvane::NetManager;

namespace {

struct RegisterRow {
  const char* title;
  uint32_t address;
};

// Rows print in this order, and the titles are padded to equal width so the values line up.
const RegisterRow lidar_reg_pair_array[] = {
    {"HW/FW Version             ", 0x1B0}, {"Error Codes               ", 0x1F0},
    {"Board Temperature & Alarms", 0x1A4}, {"Laser Control & Status    ", 0x094},
    {"Laser Parameters          ", 0x098}, {"Laser Temperature         ", 0x09C},
    {"Laser Current             ", 0x1F4}, {"Scan Head Control & Status", 0x200},
    {"Setting_1                 ", 0x204}, {"Time_1                    ", 0x140},
    {"Lock_1                    ", 0x110}, {"Setting_2                 ", 0x208},
    {"Time_2                    ", 0x190}, {"Lock_2                    ", 0x160},
};

constexpr uint32_t kErrorCodeRegister = 0x1F0;
constexpr uint32_t kStreamModeRegister = 0x0;
// Two fields of two bits each, at bits 4 and 12; handle_stream_mode fills both with the same mode.
constexpr uint32_t kStreamModeBits = 0x3030;
constexpr double kMinFrameRate = 5;
constexpr double kMaxFrameRate = 20;

// Dotted IPv4 text as a number whose most significant byte is the first octet.
bool parse_ip(const char* text, uint32_t* value) {
  in_addr address;
  // `value` is written only when the text is valid, so a refused address leaves the caller's
  // number unchanged.
  if (NetManager::quor_inet_pton(text, &address) != 1) return false;
  *value = ntohl(address.s_addr);
  return true;
}

// Index 0 is the most significant octet: index 2 of 0x0A0B0C0D shifts by 8 and gives 0x0C.
unsigned octet(uint32_t value, int index) { return (value >> (24 - 8 * index)) & 0xFF; }

}  // namespace

int handle_get_version(const CommandData&, int, const char**) {
  // The tool's own versions are printed before the lidar is asked, so they appear even if that
  // request fails.
  printf("Software Version: %s\n  build_tag: %s\n  build_time: %s\n", quorvane_version,
         quorvane_build_tag, quorvane_build_time);
  if (g_vsr_sdk[0] || g_vsr_sdk_build_tag[0])
    printf("Remote VSR SDK: %s build_tag: %s\n", g_vsr_sdk, g_vsr_sdk_build_tag);
  printf("\n");
  return g_cm->send_command_and_print_reply("%s", "get_version");
}

// Parses the texts, then checks address, netmask and gateway against each other before anything is
// sent. Most refusals have their own code, but -1 stands for both missing parameters and an
// unreadable gateway.
int handle_set_network(const CommandData&, int argc, const char** argv) {
  if (check_param_count(argc, 2) != 0) return -1;
  const char* ip_text = argv[0];
  const char* mask_text = argv[1];
  const char* gw_text = argc > 2 ? argv[2] : nullptr;
  // An omitted gateway stays 0, which skips the gateway checks and is sent as four zeros. Typing
  // an all-zero gateway has the same effect.
  uint32_t ip = 0, mask = 0, gw = 0;
  if (!parse_ip(ip_text, &ip)) {
    my_error_log("Error: invalid IP: %s\n", ip_text);
    return -3;
  }
  if (!parse_ip(mask_text, &mask)) {
    my_error_log("Error: invalid netmask: %s\n", mask_text);
    return -2;
  }
  if (gw_text && !parse_ip(gw_text, &gw)) {
    my_error_log("Error: invalid gateway: %s\n", gw_text);
    return -1;
  }
  if (octet(ip, 0) == 0) {
    my_error_log("Error: IP cannot start with 0: %s\n", ip_text);
    return -4;
  }
  if (octet(ip, 0) == 255) {
    my_error_log("Error: IP cannot start with 255: %s\n", ip_text);
    return -5;
  }
  // `inverted` marks the host bits. Host 0 names the network itself and all ones is its broadcast
  // address. With a 31-bit or 32-bit mask every address falls under one of these, so 30 bits is
  // the longest mask accepted.
  uint32_t inverted = ~mask;
  uint32_t host = ip & inverted;
  if (host == 0 || host == inverted) {
    my_error_log("Error: invalid IP/netmask : %s %s\n", ip_text, mask_text);
    return -6;
  }
  // A contiguous mask inverts to a run of low ones, which shares no bit with its successor: 0xFF &
  // 0x100 is 0. Mask 0xFF00FF00 inverts to 0x00FF00FF, and the test leaves 0x00FF0000, so it is
  // refused.
  if ((inverted & (inverted + 1)) != 0) {
    my_error_log("Error: invalid netmask: %s\n", mask_text);
    return -7;
  }
  // Needs its own test: the inverse of 0 is all ones, adding 1 wraps to 0, and the check above
  // lets it through.
  if (mask == 0) {
    my_error_log("Error: netmask cannot be all 0: %s\n", mask_text);
    return -8;
  }
  if (gw != 0) {
    if (gw == (ip & mask) || gw == (ip | inverted)) {
      my_error_log("Error: invalid netmask/gateway: %s %s\n", mask_text, gw_text);
      return -9;
    }
    // The XOR marks the differing bits; one under the mask means the gateway lies in another
    // subnet.
    if (((ip ^ gw) & mask) != 0) {
      my_error_log("Error: IP/netmask/gateway mismatch: %s %s %s\n", ip_text, mask_text, gw_text);
      return -10;
    }
    if (gw == ip) {
      my_error_log("Error: IP and gateway cannot be the same: %s %s\n", ip_text, gw_text);
      return -11;
    }
  }
  return g_cm->send_command_and_print_reply(
      "set_network %u %u %u %u %u %u %u %u %u %u %u %u", octet(ip, 0), octet(ip, 1), octet(ip, 2),
      octet(ip, 3), octet(mask, 0), octet(mask, 1), octet(mask, 2), octet(mask, 3), octet(gw, 0),
      octet(gw, 1), octet(gw, 2), octet(gw, 3));
}

int handle_set_framerate(const CommandData&, int argc, const char** argv) {
  if (check_param_count(argc, 1) != 0) return -1;
  char* rest = nullptr;
  // `rest` stays at the start when no number was read. Trailing text is accepted, so "10x" counts
  // as 10.
  double rate = strtod(argv[0], &rest);
  // Not-a-number passes neither bound, so it is refused like any other non-number.
  if (rest == argv[0] || isnan(rate)) {
    my_error_log("Error: invalid frame rate %s\n", argv[0]);
    return -1;
  }
  // Both limits are inclusive: exactly 5 and exactly 20 are accepted.
  if (rate > kMaxFrameRate) {
    my_error_log("Error: frame rate is bigger than %d\n", (int)kMaxFrameRate);
    return -1;
  }
  if (rate < kMinFrameRate) {
    my_error_log("Error: frame rate is smaller than %d\n", (int)kMinFrameRate);
    return -1;
  }
  return g_cm->send_command_and_print_reply("set_i_config motor galvo_framerate %f", rate);
}

int handle_get_framerate(const CommandData&, int, const char**) {
  printf("%.5f\n", g_cm->get_frame_rate());
  return 0;
}

// Checks only that the text is an IPv4 address; the subnet rules of handle_set_network are not
// applied.
int handle_set_ip_address(const CommandData&, int argc, const char** argv) {
  if (check_param_count(argc, 1) != 0) return -1;
  uint32_t ip = 0;
  if (!parse_ip(argv[0], &ip)) {
    my_error_log("Error: invalid IP adress %s\n", argv[0]);
    return -1;
  }
  return g_cm->send_command_and_print_reply("ip_addr %u %u %u %u", octet(ip, 0), octet(ip, 1),
                                            octet(ip, 2), octet(ip, 3));
}

// Sends the address in hexadecimal and parses a reply of the form "reg_rd: address value", also
// hexadecimal. On failure it returns -1 with `value` at 0, so callers must test the result to tell
// this from a register that holds 0.
int lidar_reg_read(uint32_t address, uint32_t* value) {
  *value = 0;
  char* reply = g_cm->send_command_and_get_reply("reg_rd %x", address);
  if (!reply) {
    my_error_log("Error: cannot read reg %x\n", address);
    return -1;
  }
  unsigned echoed = 0, read = 0;
  // Fewer than two numbers, or an empty reply, is a failure. The reply belongs to this function
  // and is freed on both paths, after the message that prints it.
  if (sscanf(reply, "reg_rd: %x %x", &echoed, &read) < 2) {
    my_error_log("Error: invalid reply %s", reply);
    free(reply);
    return -1;
  }
  free(reply);
  *value = read;
  return 0;
}

int handle_command_reg_write(uint32_t address, uint32_t value) {
  return g_cm->send_command_and_print_reply("reg_wr %x %x", address, value);
}

int handle_get_registers(const CommandData&, int, const char**) {
  for (const RegisterRow& row : lidar_reg_pair_array) {
    printf("%s ", row.title);
    uint32_t value = 0;
    // An unreadable register shows dashes and the listing goes on, so one failure does not hide
    // the rest.
    if (lidar_reg_read(row.address, &value) == 0)
      printf("0x%08x\n", value);
    else
      printf("----\n");
  }
  return 0;
}

int handle_get_error_code(const CommandData&, int, const char**) {
  uint32_t value = 0;
  if (lidar_reg_read(kErrorCodeRegister, &value) != 0) {
    my_error_log("Error: cannot get error code\n");
    return -1;
  }
  printf("Error Code: 0x%x\n", value);
  return 0;
}

int handle_stream_mode(const CommandData&, int argc, const char** argv) {
  if (check_param_count(argc, 1) != 0) return -1;
  // Only the low two bits count: 5 becomes 1, and text without a number becomes 0.
  uint32_t mode = (uint32_t)strtol(argv[0], nullptr, 10) & 0x3;
  uint32_t value = 0;
  if (lidar_reg_read(kStreamModeRegister, &value) != 0) return -1;
  // The write replaces the whole register, so the other bits come from the value just read. Mode 2
  // turns 0xFFFF into 0xCFCF, then 0xEFEF.
  value = (value & ~kStreamModeBits) | (mode << 12) | (mode << 4);
  return handle_command_reg_write(kStreamModeRegister, value);
}
