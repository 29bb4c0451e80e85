// Entry of lidarctl: the command tables, usage and help, the server-information exchange
// and the dispatch of one command.
#include "lidarctl.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

using quorvane::LidarCommunication;
using quorvane::NetManager;

namespace {

// Port the client is built with; a "lidar_port" entry in the server information replaces it before
// the command is dispatched.
constexpr uint16_t kMaintenancePort = 8002;
constexpr uint16_t kStartPort = 1;
constexpr double kCommandTimeoutSec = 3.0;
constexpr double kServerInfoTimeoutSec = 3.0;
// Largest reply length offered to the exchange. The buffer is declared one byte larger, so a reply
// that fills the room still leaves a spare byte.
constexpr int kServerInfoReplyRoom = 511;

// These two arrays double as markers for "never replaced". get_server_info compares addresses with
// them to tell static storage, which must not reach free(), from strdup copies, which it has to
// free.
char g_empty_sdk[] = "";
char g_empty_sdk_build_tag[] = "";

}  // namespace

// Null until lidarctl_main creates the client. The default handler, print_help and the transfer
// handlers dereference it unchecked, so they may run only after that point.
LidarCommunication* g_cm = nullptr;
char* g_vsr_sdk = g_empty_sdk;
char* g_vsr_sdk_build_tag = g_empty_sdk_build_tag;

// Table order is the order of the usage list, and a lookup takes the first entry whose name
// matches exactly. The array size is fixed in the header, so adding an entry means raising
// kPublicCommandCount. A count larger than the list would leave entries with empty names, which
// usage would print as blank rows.
const CommandData g_public_command[kPublicCommandCount] = {
    {3, handle_raw_raw_capture, "", "raw_raw_capture", "<unit> <channel> <capture_size> [<0|1>]",
     "raw_raw_capture <unit> <channel> <capture_size> <0|1>\n    (1 means include yaml file)\n"},
    {0, handle_get_version, "", "get_version", "", ""},
    {2, handle_start, "", "start", "<file_name> <capture_size_in_MB>",
     "start <file_name> <capture_size_in_MB>\n   Capture raw data to file. \n   If "
     "<capture_size_in_MB> is not positive, \n   will stream indefinitely but no data will be "
     "saved.\n"},
    {0, nullptr, "", "stop", "", ""},
    {0, handle_get_error_code, "", "get_error_code", "", ""},
    {1, handle_set_ip_address, "", "set_ip_address", "<ip>", "set_ip_address <ip>\n   ip: x.x.x.x\n"},
    {2, handle_set_network, "", "set_network", "<ip> <netmask> [gateway]",
     "set_network <ip> <netmask> [gateway]\n        ip: x.x.x.x\n   netmask: x.x.x.x\n   "
     "gateway: x.x.x.x\n"},
    {0, nullptr, "", "get_network", "", ""},
    {0, nullptr, "", "get_uptime", "", ""},
    {1, handle_set_framerate, "", "set_framerate", "<frame_rate>",
     "set_framerate <frame_rate>\n    frame_rate: [5 ~ 20]\n"},
    {0, handle_get_framerate, "", "get_framerate", "", ""},
    {0, nullptr, "reboot 1", "soft_reboot", "", ""},
    {0, handle_get_registers, "", "get_registers", "", ""},
    {0, nullptr, "get_temps", "get_temperature", "", ""},
    {0, nullptr, "get_det_temps", "get_detector_temps", "", ""},
    {0, nullptr, "", "get_motor_speeds", "", ""},
    {1, handle_print, "", "get_log", "[size]", ""},
    {1, handle_download_file, "", "get_log_file", "<filename>",
     "get_log_file <filename>\n    filename: \n"},
    {0, nullptr, "", "get_sn", "", ""},
    {0, nullptr, "", "get_model", "", ""},
    {0, nullptr, "", "get_state", "", ""},
    {0, nullptr, "", "get_status", "", ""},
    {1, nullptr, "", "set_vertical_roi", "<degree>", ""},
    {2, handle_upload_file, "", "upload_cal_file", "<file_id> <filename>",
     "upload_cal_file <file_id> <filename>\n    file_id is the id of calibration file\n"},
    {2, handle_upload_file, "", "upload_internal_file", "<file_id> <filename>",
     "upload_internal_file <file_id> <filename>\n    file_id is the id of internal configure "
     "file\n"},
    {2, handle_download_file, "", "download_cal_file", "<file_id> <filename>",
     "download_cal_file <file_id> <filename>\n    file_id is the id of calibration file\n"},
    {3, nullptr, "", "set_config", "<section> <key> <value> <...>", ""},
    {0, nullptr, "", "get_config", "[section [key]]", ""},
    {0, nullptr, "", "get_config_changed", "[section [key]]", ""},
    {3, handle_print, "", "ptp_diag", "[<status> | <trace> <period> <interval> | <stop> | <show>]",
     ""},
    {2, handle_download_file, "", "download_internal_file", "<file_id> <filename>",
     "download_internal_file <file_id> <filename>\n    file_id is the id of internal configure "
     "file\n"},
};

// Commands of the lidar's service that are kept for reference; neither the dispatcher nor
// the usage list nor help consult them.
const CommandData g_internal_command[kInternalCommandCount] = {
    {1, nullptr, "", "sat_filter", "<enable>", ""},
    {1, nullptr, "", "noise_filter", "<enable>", ""},
    {1, nullptr, "", "scat_filter", "<enable>", ""},
    {5, nullptr, "", "time_filter", "<enable>", ""},
    {4, nullptr, "", "sc_engine", "<A_enable> <B_enable> <C_enable> <D_enable>", ""},
    {2, nullptr, "", "trigger", "<trigger_rate> <trigger_var>", ""},
    {1, nullptr, "", "var_trigger", "<enable>", ""},
    {2, nullptr, "", "laser", "<laser_power> <pulse_width>", ""},
    {2, nullptr, "", "set_laser_module", "<mode> <enable>", ""},
    {2, nullptr, "", "scan_head", "<ppm>", ""},
    {2, nullptr, "", "channel", "<A_enable> <B_enable> <C_enable> <D_enable>", ""},
    {2, nullptr, "", "patch", "<channel> <voltage>", ""},
    {2, nullptr, "flash_wr", "flash_write", "<hex_addr> <decimal_data>", ""},
    {1, nullptr, "flash_rd", "flash_read", "<hex_addr>", ""},
    {2, nullptr, "reg_wr", "reg_write", "<hex_addr> <hex_data>", ""},
    {1, handle_stream_mode, "", "stream_mode", "<mode>",
     "stream_mode <mode>\n    mode: 0 for raw pulse\n          1 for distance calculation in "
     "hardware\n"},
    {3, nullptr, "", "adc_offset", "<channel> <offset> <option>", ""},
    {3, nullptr, "set_i_config", "set_internal_config", "<section> <key> <value> <...>", ""},
    {0, nullptr, "get_i_config", "get_internal_config", "[section [key]]", ""},
    {0, nullptr, "get_i_config_changed", "get_internal_config_changed", "[section [key]]", ""},
    {2, nullptr, "", "threshold", "<threshold_value> <width_value>", ""},
    {0, nullptr, "get_stream_count", "get_streaming_count", "", ""},
    {0, nullptr, "get_stream_time", "get_streaming_time", "", ""},
    {1, nullptr, "reg_rd", "reg_read", "<hex_addr>", ""},
};

// With no arguments, soft_reboot yields "reboot 1" and get_uptime, whose lidar word is empty,
// yields "get_uptime". Arguments are joined without quoting, so one that contains blanks can't be
// told apart from several words. The transfer handlers pass argc - 1 to keep the local path, their
// last argument, out of the line.
std::string CommandData::get_command(int argc, const char** argv) const {
  std::string line = lidar_command.empty() ? name : lidar_command;
  for (int i = 0; i < argc; ++i) {
    line += ' ';
    line += argv[i];
  }
  return line;
}

// The result of either branch travels back through lidarctl_main as the exit status.
int CommandData::handle(const CommandData& cmd, int argc, const char** argv) {
  if (cmd.handler) return cmd.handler(cmd, argc, argv);
  // The operator's words are data, never a format.
  return g_cm->send_command_and_print_reply("%s", cmd.get_command(argc, argv).c_str());
}

void my_error_log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
}

// Only reports; the calling handler must itself return when the result is nonzero. Extra
// parameters are accepted.
int check_param_count(int argc, int needed) {
  if (argc >= needed) return 0;
  my_error_log("Error: missing parameters\n");
  return -1;
}

void print_usage(const char* program_name) {
  printf("\nUsage: \n  %s <ip of LIDAR> <command> [parameters]\n  %s <ip of LIDAR> help <command>\n",
         program_name, program_name);
  printf("\ncommand: \n");
  for (const CommandData& cmd : g_public_command)
    printf("  %s %s\n", cmd.name.c_str(), cmd.params.c_str());
}

namespace {

// The returned pointer refers to the static table, so it stays valid for the whole run and is
// never freed. Null means no entry has that name; case matters.
const CommandData* find_public_command(const std::string& name) {
  for (const CommandData& cmd : g_public_command)
    if (cmd.name == name) return &cmd;
  return nullptr;
}

}  // namespace

// The name is checked against the public table first, so help for an unknown word fails locally
// and no help request is sent for it.
int print_help(std::string name) {
  const CommandData* cmd = find_public_command(name);
  if (!cmd) {
    my_error_log("Error: Unknown command\n");
    return -1;
  }
  // The lidar's own help first; whether it answered does not matter.
  g_cm->send_command_and_print_reply("help %s", name.c_str());
  // Entries without a help text fall back to their usage row, for example "get_log [size]".
  if (!cmd->help.empty())
    printf("%s\n", cmd->help.c_str());
  else
    printf("%s %s\n", cmd->name.c_str(), cmd->params.c_str());
  return 0;
}

// Fails only when no connection can be made. A failed exchange or an empty reply still returns 0,
// so the command then runs with the port and strings already set. The reply is read as
// comma-separated key=value tokens; unknown keys and tokens without '=' are skipped.
int get_server_info(NetManager* manager) {
  int fd = manager->get_connection(kServerInfoTimeoutSec, NetManager::kRecvBufferSize);
  if (fd < 0) return -1;
  char reply[kServerInfoReplyRoom + 1];
  // Goes in as the room available and is read afterwards as the reply's length, which bounds the
  // text built below.
  int reply_len = kServerInfoReplyRoom;
  int ret = NetManager::send_command_with_fd(fd, reply, &reply_len, "%s", "get_server_info");
  close(fd);
  if (ret < 0 || reply_len <= 0) return 0;

  std::string text(reply, (size_t)reply_len);
  size_t begin = 0;
  // For "a=1,b=2" (7 characters) begin takes the values 0, 4 and 8, and 8 ends the loop. A
  // trailing comma gives one last empty token, which the '=' check drops.
  while (begin <= text.size()) {
    size_t end = text.find(',', begin);
    if (end == std::string::npos) end = text.size();
    std::string token = text.substr(begin, end - begin);
    begin = end + 1;
    // The first '=' splits the token, so "sdk=a=b" gives the value "a=b".
    size_t eq = token.find('=');
    if (eq == std::string::npos) continue;
    std::string key = token.substr(0, eq);
    std::string value = token.substr(eq + 1);
    if (key == "lidar_port") {
      char* rest = nullptr;
      long port = strtol(value.c_str(), &rest, 10);
      // strtol leaves rest at the start when it finds no number, so "abc" is reported and the port
      // stays as it was. Text after leading digits is ignored.
      if (rest == value.c_str()) {
        my_error_log("Remote VSR sends bad control port %s\n", value.c_str());
        continue;
      }
      if (port <= 0) my_error_log("Remote VSR uses file.\n");
      manager->set_port((uint16_t)port);
    } else if (key == "sdk" || key == "sdk_build_tag") {
      char** target = key == "sdk" ? &g_vsr_sdk : &g_vsr_sdk_build_tag;
      // The value string ends with this iteration, so the global needs its own copy. If that
      // allocation fails, the previous string stays in place.
      char* copy = strdup(value.c_str());
      if (!copy) continue;
      // A key may occur twice in a reply: the second "sdk" frees the copy made for the first,
      // while the static initial arrays are left alone.
      if (*target != g_empty_sdk && *target != g_empty_sdk_build_tag) free(*target);
      *target = copy;
    }
  }
  return 0;
}

int lidarctl_main(int argc, const char** argv) {
  // Our own lines and the replies written straight to the descriptor keep their order.
  setvbuf(stdout, nullptr, _IONBF, 0);
  // Usage shows only the last path component: "./bin/lidarctl" becomes "lidarctl".
  const char* slash = argc > 0 ? strrchr(argv[0], '/') : nullptr;
  const char* program = argc > 0 ? (slash ? slash + 1 : argv[0]) : "lidarctl";

  // The count is tested first because argv[1] may be read only when it exists. This branch needs
  // no lidar, so it comes before the connection.
  if (argc < 2 || strcmp(argv[1], "-v") == 0) {
    printf("version: %s \nbuild time: %s\n", quorvane_version, quorvane_build_time);
    print_usage(program);
    return 0;
  }
  if (argc == 2) {
    print_usage(program);
    return 1;
  }

  // The arguments go into command lines as typed: a line break would end the line and
  // start another command, so any control character is refused before anything is sent.
  for (int i = 1; i < argc; ++i) {
    for (const char* p = argv[i]; *p; ++p) {
      // Without the unsigned conversion, bytes from 0x80 up would be negative where char is signed
      // and fall below 0x20, refusing UTF-8 file names.
      const unsigned char c = (unsigned char)*p;
      if (c < 0x20 || c == 0x7f) {
        my_error_log("Error: argument %d contains the control character 0x%02x\n", i, c);
        return -1;
      }
    }
  }

  g_cm = new LidarCommunication(argv[1], kMaintenancePort, kStartPort, kCommandTimeoutSec);
  // Has to precede both help and dispatch, since it may change the port their exchanges use.
  if (get_server_info(g_cm) != 0) return 1;

  if (strcmp(argv[2], "help") == 0) {
    if (argc == 3) {
      printf("incorrect parameters.\nusage: help <command>\n");
      return -1;
    }
    return print_help(argv[3]);
  }

  const CommandData* cmd = find_public_command(argv[2]);
  if (!cmd) {
    my_error_log("Error: Unknown command\n");
    return -1;
  }
  // For "lidarctl <ip> set_framerate 10" argc is 4, so the handler gets a count of 1 and argv
  // pointing at "10". Without parameters the count is 0 and argv points at the terminating null
  // entry, so handlers must check the count before reading a word.
  return CommandData::handle(*cmd, argc - 3, argv + 3);
}
