// lidarctl: one maintenance command per run against the lidar's maintenance service.
// Shared declarations of the entry, the command tables and the handlers.
#pragma once

#include <stdint.h>

#include <string>

#include "lidar_communication.h"

struct CommandData;

// `argc` counts the words after the command name; `argv` points at the first of them.
typedef int (*CommandHandler)(const CommandData& cmd, int argc, const char** argv);

struct CommandData {
  int32_t param_count;     // listed parameters; informative only
  CommandHandler handler;  // null: the default handler
  std::string lidar_command;  // word sent to the lidar; empty: `name`
  std::string name;
  std::string params;
  std::string help;

  // Runs the entry's handler, or sends the command line and prints the lidar's reply.
  static int handle(const CommandData& cmd, int argc, const char** argv);
  // The lidar word followed by one blank and each argument as typed.
  std::string get_command(int argc, const char** argv) const;
};

constexpr int kPublicCommandCount = 31;
constexpr int kInternalCommandCount = 24;
extern const CommandData g_public_command[kPublicCommandCount];
extern const CommandData g_internal_command[kInternalCommandCount];

extern quorvane::LidarCommunication* g_cm;
extern char* g_vsr_sdk;
extern char* g_vsr_sdk_build_tag;

extern const char* quorvane_version;
extern const char* quorvane_build_tag;
extern const char* quorvane_build_time;

void print_usage(const char* program_name);
int print_help(std::string name);
void my_error_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
int get_server_info(quorvane::NetManager* manager);
// The whole run after the program's start: the exit status (a negative result is seen
// by the shell as 256 plus the result).
int lidarctl_main(int argc, const char** argv);

// Fails a handler that got fewer than `needed` parameters: the message on standard error
// and -1; 0 when enough were given.
int check_param_count(int argc, int needed);

// Maintenance commands.
int handle_get_version(const CommandData& cmd, int argc, const char** argv);
int handle_set_network(const CommandData& cmd, int argc, const char** argv);
int handle_set_framerate(const CommandData& cmd, int argc, const char** argv);
int handle_get_framerate(const CommandData& cmd, int argc, const char** argv);
int handle_set_ip_address(const CommandData& cmd, int argc, const char** argv);
int handle_get_registers(const CommandData& cmd, int argc, const char** argv);
int handle_get_error_code(const CommandData& cmd, int argc, const char** argv);
int handle_stream_mode(const CommandData& cmd, int argc, const char** argv);
int lidar_reg_read(uint32_t address, uint32_t* value);
int handle_command_reg_write(uint32_t address, uint32_t value);

// File transfers.
int handle_print(const CommandData& cmd, int argc, const char** argv);
int handle_download_file(const CommandData& cmd, int argc, const char** argv);
int handle_upload_file(const CommandData& cmd, int argc, const char** argv);
bool file_parameters_validation(const char* path);
bool read_value_from_config_file(const char* path, const char* key, std::string* value);

// Raw capture.
int handle_start(const CommandData& cmd, int argc, const char** argv);
int handle_raw_raw_capture(const CommandData& cmd, int argc, const char** argv);
int lidar_start_stream(const char* prefix, int size_mib, int channel, int header);
int set_raw_raw_capture_mode(bool enable, int channel);
int lidar_stop_stream();
