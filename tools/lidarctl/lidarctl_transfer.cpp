// File transfers of lidarctl: streamed prints, downloads into local files, uploads, and
// the check of a parameter file's UDP settings before it is uploaded.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lidarctl.h"
#include "utils.h"

using quorvane::QuorUtils;

namespace {

std::string strip(const std::string& text) {
  size_t begin = text.find_first_not_of(QuorUtils::white_space_);
  if (begin == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(QuorUtils::white_space_);
  return text.substr(begin, end - begin + 1);
}

// A port value as the service's parameter file reader takes it: decimal, truncated to
// 32 bits; acceptable when it is at most 65535 read as unsigned.
bool check_port(const char* path, const char* key, const char* message) {
  std::string value;
  if (!read_value_from_config_file(path, key, &value)) return true;
  int32_t port = (int32_t)strtol(value.c_str(), nullptr, 10);
  if ((uint32_t)port > 65535) {
    my_error_log(message, port);
    return false;
  }
  return true;
}

}  // namespace

int handle_print(const CommandData& cmd, int argc, const char** argv) {
  std::string line = cmd.get_command(argc, argv);
  int ret = g_cm->recv_file(STDOUT_FILENO, 0, "%s", line.c_str());
  if (ret == 0) printf("\n");
  return ret;
}

int handle_download_file(const CommandData& cmd, int argc, const char** argv) {
  if (argc < 1) {
    my_error_log("Error: please set file path\n");
    return -1;
  }
  const char* path = argv[argc - 1];
  // Only a regular file is replaced, and only one this process may write, as an open for
  // writing would require: a symbolic link, a directory or a device at the target is
  // refused before anything is asked of the lidar.
  struct stat target;
  const bool exists = lstat(path, &target) == 0;
  if (exists && !S_ISREG(target.st_mode)) {
    my_error_log("Error: cannot open %s: not a regular file\n", path);
    return -1;
  }
  if (exists && faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0) {
    my_error_log("Error: cannot open %s\n", path);
    return -1;
  }
  // The download goes to a temporary file beside the target, which replaces the target
  // only when the whole transfer arrived and matched its digest: a failed download leaves
  // an existing file as it was.
  std::string temp = std::string(path) + ".XXXXXX";
  int fd = mkstemp(&temp[0]);
  if (fd < 0) {
    my_error_log("Error: cannot open %s\n", path);
    return -1;
  }
  if (exists) {
    // The replacement keeps the file's owner where this process may give it away, and its
    // permission bits (the set-id bits only together with the owner).
    const bool owner_kept = fchown(fd, target.st_uid, target.st_gid) == 0;
    fchmod(fd, target.st_mode & (owner_kept ? 07777 : 0777));
  } else {
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0644 & ~mask);
  }

  std::string line = cmd.get_command(argc - 1, argv);
  int ret = g_cm->recv_file(fd, 1, "%s", line.c_str());
  if (close(fd) != 0 && ret == 0) ret = -3;
  if (ret == 0 && rename(temp.c_str(), path) != 0) {
    my_error_log("Error: cannot open %s\n", path);
    unlink(temp.c_str());
    return -1;
  }
  if (ret == 0) {
    printf("Download success!\n");
  } else {
    unlink(temp.c_str());
    my_error_log("Download failed! ret=%d\n", ret);
  }
  return ret;
}

int handle_upload_file(const CommandData& cmd, int argc, const char** argv) {
  if (argc < 1) {
    my_error_log("Error: please set file path\n");
    return -1;
  }
  const char* path = argv[argc - 1];
  std::string line = cmd.get_command(argc - 1, argv);
  if (line.find("upload_internal_file") != std::string::npos &&
      line.find("PCS_ENV") != std::string::npos) {
    printf("before upload_internal_file PCS_ENV, need to verify parameters\n");
    if (!file_parameters_validation(path)) return -1;
  }
  int ret = g_cm->send_file(path, "%s", line.c_str());
  if (ret == 0)
    printf("Upload success!\n");
  else
    my_error_log("Upload failed! ret=%d\n", ret);
  return ret;
}

bool file_parameters_validation(const char* path) {
  if (!path) return false;
  std::string ip;
  if (read_value_from_config_file(path, "UDP_IP", &ip) &&
      !(QuorUtils::check_ip_valid(ip.c_str()) || ip == "eth0")) {
    my_error_log("invalid ip address %s\n", ip.c_str());
    return false;
  }
  return check_port(path, "UDP_PORT_DATA", "invalid data port number :%d\n") &&
         check_port(path, "UDP_PORT_MESSAGE", "invalid message port number :%d\n") &&
         check_port(path, "UDP_PORT_STATUS", "invalid status port number :%d\n");
}

bool read_value_from_config_file(const char* path, const char* key, std::string* value) {
  FILE* file = fopen(path, "r");
  if (!file) {
    my_error_log("Error: cannot open file %s\n", path);
    return false;
  }
  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t length;
  bool found = false;
  while (!found && (length = getline(&buffer, &capacity, file)) >= 0) {
    std::string line = strip(std::string(buffer, (size_t)length));
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos || line.find('=', eq + 1) != std::string::npos) continue;
    if (strip(line.substr(0, eq)) != key) continue;
    *value = strip(line.substr(eq + 1));
    found = true;
  }
  free(buffer);
  fclose(file);
  return found;
}
