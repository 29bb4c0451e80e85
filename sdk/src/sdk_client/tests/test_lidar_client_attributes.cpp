// Attributes, modes and lidar queries of the lidar client: the replay answers, the rules of
// set_attribute_string (switches, raw-data receiver, save path and number, ring ids, faults),
// the live queries against the fake lidar and the angle-table fetch and cache.
// test-labels: threaded
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client_test_seam.h"
#include "client_test_support.h"
#include "fake_lidar_http.h"
#include "fake_raw_sender.h"
#include "free_port.h"
#include "lidar_client.h"
#include "packet_builder.h"
#include "quor_lidar_api.h"
#include "quor_lidar_packet_utils.h"
#include "quor_thread.h"
#include "raw_recorder.h"
#include "temp_dir.h"

using namespace clienttest;
using quorvane::ClientServices;
using quorvane::QuorLidarBase;
using quorvane::QuorLidarClient;
using quortest::FakeLidarHttp;
using quortest::FakeRawSender;
using quortest::free_udp_port;
using quortest::PacketBuilder;

namespace {

// Its presence tells a test that it runs in a child process; its value is the parent's dir_, where
// the parent has laid out directories. The parent tests skip when it is set and the child tests
// skip when it is missing, so a child does not start children of its own.
const char kChildDirEnv[] = "QUOR_ATTR_CHILD_DIR";
// For a child test that needs them: "<fake lidar port> <raw-data port>" of the parent.
const char kChildPortsEnv[] = "QUOR_ATTR_CHILD_PORTS";

void remove_tree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* dir = opendir(path.c_str())) {
      while (dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
          remove_tree(path + "/" + e->d_name);
      }
      closedir(dir);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// A directory that cannot be opened gives an empty list, just like an empty one. Names that begin
// with a dot are left out, which drops "." and ".." and also hidden files. The order is that of
// readdir, so a comparison with a fixed list holds only for a single name.
std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(dir);
  }
  return names;
}

// An angle-table packet of the test kit with a few records.
PacketBuilder angle_table() {
  // The angles follow from record r and pair i, so the 32 pairs differ from one another: r = 2, i
  // = 3 gives 203 vertical and -103 horizontal. A misplaced or partly copied table therefore shows
  // up in a byte comparison.
  PacketBuilder b = PacketBuilder::anglehv_table(100);
  for (int r = 0; r < 4; ++r) {
    quortest::AnglePair pairs[8];
    for (int i = 0; i < 8; ++i) {
      pairs[i].v_angle = static_cast<int16_t>(100 * r + i);
      pairs[i].h_angle = static_cast<int16_t>(-50 * r - i);
    }
    b.add_anglehv_record(pairs);
  }
  // Sealing comes after the last record, because a change to the bytes without a new seal leaves a
  // checksum mismatch, as the "wrong checksum" row further down shows.
  return b.seal();
}

// The length is passed along with the pointer, so zero bytes inside the packet do not end the
// string.
std::string as_text(const PacketBuilder& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Fixture shared by the tests: a fake lidar that records the requests it gets, a temporary
// directory and a captured log. A test drives a client through the library calls, then looks at
// the log, at the recorded commands and at the client's inner state through client_seam.
class AttrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    // The old log is dropped before capturing starts, so a message left from an earlier test
    // cannot satisfy a logged() check of this one.
    clear_log();
    quor_lidar_log_callback(capture_log, nullptr);
    ASSERT_TRUE(fake_.ok());
    // The fake gets its attributes before a test opens a client, since opening and starting may
    // already ask for them.
    fake_.set_start_attributes();
    fake_.set_query_attributes();
    dir_ = tmp_.path();
    ASSERT_FALSE(dir_.empty());
    file_ = dir_ + "/packets.quor_pc";
    // One byte is enough here: the replay tests open this file but do not start playing it.
    std::ofstream(file_) << "x";
  }
  // Clients are stopped before they are closed, and both happen while fake_ and the directory
  // still exist, because gtest calls TearDown before it destroys the fixture's members. The
  // vehicle flag is static and would otherwise carry a 1 over into the next test of the process.
  void TearDown() override {
    quor_lidar_stop_all();
    quor_lidar_close_all();
    quor_lidar_log_callback(nullptr, nullptr);
    QuorDataPacketUtils::vehicle_coordinate_.store(0);
  }

  int open_live(const char* name = "live") {
    return quor_lidar_open_live(name, "127.0.0.1", fake_.port(), 4, 0);
  }
  int open_replay(const char* name = "replay") {
    return quor_lidar_open_file(name, file_.c_str(), false, 0, 0, 0);
  }
  // The cast is unchecked, so the handle has to come from one of the two open helpers above. The
  // tests do not free the pointer; closing the handle ends its use.
  static QuorLidarClient* client(int handle) {
    return static_cast<QuorLidarClient*>(QuorLidarBase::find_lidar(handle));
  }
  // Taken before an action, this count is the mark to hand to sets_since: with 3 commands recorded
  // and one more sent, sets_since(3) returns just the new one.
  size_t sets() const { return fake_.set_commands().size(); }
  // Runs the test `name` of this program in a child, as an ordinary user when this is root
  // (through setpriv), with dir_ in kChildDirEnv and `ports`, when given, in kChildPortsEnv.
  // The child must end with status 0. Skips when there is no setpriv.
  void run_child_as_ordinary_user(const std::string& name, const std::string& ports = "") {
    std::vector<std::string> command;
    if (geteuid() == 0) {
      if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
      // The words for setpriv come first and the program with its filter follows, so argv[0] is
      // either setpriv or this program itself. Both are full paths because execve does not search
      // PATH.
      command = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    char self[4096];
    // readlink does not end its result with a zero. One byte of the buffer is held back so that
    // self[n] stays inside it even when the path fills the rest.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    command.push_back(self);
    command.push_back("--gtest_filter=" + name);
    // The environment is made before the fork: the child only calls execve.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      // The old ASAN_OPTIONS entry is left out because an extended one is added below; two entries
      // of the same name would leave it open which one the child reads.
      if (strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.push_back(*e);
    }
    env.push_back(std::string(kChildDirEnv) + "=" + dir_);
    if (!ports.empty()) env.push_back(std::string(kChildPortsEnv) + "=" + ports);
    // The leak check of a sanitizer build cannot attach to itself as an ordinary user.
    const char* asan = getenv("ASAN_OPTIONS");
    // The former options stay in front and the leak switch goes last: "a=1" becomes
    // "a=1:detect_leaks=0", and an unset variable becomes ":detect_leaks=0".
    env.push_back("ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":detect_leaks=0");
    // Both arrays hold pointers into the strings of command and env. Those vectors must not grow
    // or change from here on, or the pointers would dangle. The closing null pointers are what
    // execve uses to find the ends.
    std::vector<char*> argv, envp;
    for (std::string& a : command) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      execve(argv[0], argv.data(), envp.data());
      // Reached only when execve fails. _exit leaves out the exit handlers and the flushing of
      // buffers copied from the parent, and 127 makes the status check at the end fail.
      _exit(127);
    }
    int status = 0;
    // Polling with WNOHANG keeps a hanging child from blocking the whole run. After the limit of
    // 60 the child is killed and then waited for, so neither a running process nor a zombie stays
    // behind when the assertion below fails.
    const bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended);
    // The exit status has a meaning only after a normal exit, so a child ended by a signal fails
    // here before its status is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  // The offset is capped at the number of commands, so a mark that is too large gives an empty
  // list instead of an iterator past the end. The local copy makes both iterators belong to the
  // same vector.
  std::vector<std::string> sets_since(size_t first) const {
    std::vector<std::string> all = fake_.set_commands();
    return std::vector<std::string>(all.begin() + std::min(first, all.size()), all.end());
  }

  FakeLidarHttp fake_;
  quortest::TempDir tmp_{"quor_attr_"};
  std::string dir_;
  std::string file_;
};

// ---- Replay client -----------------------------------------------------------------------------

TEST_F(AttrTest, ReplayModeAndStateAnswers) {
  const int h = open_replay();
  QuorLidarClient* c = client(h);
  // The outputs start with values that differ from the expected answers, so an output that the
  // call leaves alone is noticed.
  QuorLidarMode mode = QuorLidarMode(9), pre = QuorLidarMode(9);
  QuorLidarStatus status = QuorLidarStatus(9);
  uint64_t ms = 77;
  EXPECT_EQ(quor_lidar_get_mode_status(h, &mode, &pre, &status, &ms), 0);
  EXPECT_EQ(mode, 3);
  EXPECT_EQ(pre, 3);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(ms, 77u);  // the transition time is not written
  EXPECT_TRUE(logged(6, "file replay return fake mode"));
  // Every output of this call may be null; the replay answer is still 0.
  EXPECT_EQ(c->get_mode_status(nullptr, nullptr, nullptr, nullptr), 0);

  mode = QuorLidarMode(9);
  status = QuorLidarStatus(9);
  // Mode 5 is asked for, but the replay client reports its fixed mode 3 and status 2 as the state
  // before the change.
  EXPECT_EQ(quor_lidar_set_mode(h, QuorLidarMode(5), &mode, &status), 0);
  EXPECT_EQ(mode, 3);
  EXPECT_EQ(status, 2);
  EXPECT_TRUE(logged(6, "file replay fake set mode"));
  EXPECT_EQ(c->set_mode(QuorLidarMode(5), nullptr, nullptr), 0);

  double hr = 5, vr = 5;
  EXPECT_EQ(quor_lidar_get_roi(h, &hr, &vr), 0);
  EXPECT_EQ(hr, 0.0);
  EXPECT_EQ(vr, 0.0);
  EXPECT_EQ(c->get_roi(nullptr, nullptr), 0);

  QuorLidarState state = QuorLidarState(9);
  int value = 9;
  EXPECT_EQ(quor_lidar_get_fw_state(h, &state, &value), 0);
  EXPECT_EQ(state, 2);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(c->get_fw_state(&state, nullptr), 0);

  EXPECT_EQ(quor_lidar_set_roi(h, 1, 2), 0);
  EXPECT_TRUE(logged(6, "file replay fake set roi"));
  EXPECT_EQ(quor_lidar_set_reflectance_mode(h, QuorReflectanceMode(2)), 0);
  EXPECT_TRUE(logged(6, "file replay fake set reflectance"));
  EXPECT_EQ(quor_lidar_set_return_mode(h, QuorMultipleReturnMode(3)), 0);
  EXPECT_TRUE(logged(6, "file replay fake set return mode"));
  // Invalid modes are refused before the replay fake.
  EXPECT_EQ(quor_lidar_set_reflectance_mode(h, QuorReflectanceMode(3)), -1);
  EXPECT_TRUE(logged(2, "Invalid ReflectanceMode 3"));
  EXPECT_EQ(quor_lidar_set_return_mode(h, QuorMultipleReturnMode(0)), -1);
  EXPECT_TRUE(logged(2, "Invalid MultipleReturnMode 0"));

  // The buffer has the full table size, because the call takes no size and the caller has to bring
  // room for the largest table.
  QuorDataPacket* table = static_cast<QuorDataPacket*>(calloc(1, QuorLidarClient::kAnglehvTableSize));
  EXPECT_EQ(quor_lidar_get_anglehv_table(h, table), -1);
  free(table);
}

// The size counts the ending zero. "Quor Lidar Client" has 17 characters, so size 18 holds it and
// gives 0, while size 17 leaves the first 16 and gives -1. A size of 1 leaves an empty string.
TEST_F(AttrTest, ReplayTextsAreCutToTheBuffer) {
  const int h = open_replay();
  struct Row {
    int (*call)(int, char*, int);
    int size;
    const char* text;
    int result;
  } rows[] = {
      {quor_lidar_get_fw_version, 11, "Quor Lidar", -1},
      {quor_lidar_get_fw_version, 17, "Quor Lidar Clien", -1},
      {quor_lidar_get_fw_version, 18, "Quor Lidar Client", 0},
      {quor_lidar_get_sn, 13, "c_file_repla", -1},
      {quor_lidar_get_sn, 14, "c_file_replay", 0},
      {quor_lidar_get_model, 1, "", -1},
      {quor_lidar_get_model, 2, "j", 0},
  };
  for (const Row& row : rows) {
    char buf[32];
    // The fill makes a write past the given size visible. The largest size in the table is 18, so
    // buf[row.size] stays inside the 32 bytes.
    memset(buf, 'z', sizeof buf);
    EXPECT_EQ(row.call(h, buf, row.size), row.result) << row.text;
    EXPECT_STREQ(buf, row.text);
    EXPECT_EQ(buf[row.size], 'z') << "written beyond the buffer";
  }
  EXPECT_TRUE(logged(6, "file replay fake get fw_state"));
  char buf[4] = {'z', 'z', 'z', 'z'};
  // With no room at all, or a negative size, not even the ending zero may be written.
  for (int size : {0, -5}) {
    EXPECT_EQ(quor_lidar_get_fw_version(h, buf, size), -1);
    EXPECT_EQ(quor_lidar_get_sn(h, buf, size), -1);
    EXPECT_EQ(buf[0], 'z');
  }
}

TEST_F(AttrTest, ReplayAttributes) {
  const int h = open_replay();
  QuorLidarClient* c = client(h);
  struct Row {
    const char* name;
    int result;
    double value;
  } numbers[] = {
      {"frame_rate", 0, 10.0},       {"reflectance_mode", 0, 2.0}, {"multiple_return", 0, 1.0},
      {"return_mode", 0, 1.0},       {"enabled", 0, 1.0},          {"is_live_direct_memory", -1, 0},
      {"server_frame_rate", -1, 0},  {"sw_version", -1, 0},
  };
  for (const Row& row : numbers) {
    double v = -7;
    EXPECT_EQ(c->get_attribute(row.name, &v), row.result) << row.name;
    // A refused name must leave the caller's number alone, so -7 is expected to survive; row.value
    // counts only when the result is 0.
    EXPECT_EQ(v, row.result == 0 ? row.value : -7) << row.name;
  }
  EXPECT_TRUE(logged(6, "play file mode not support set_server_frame_rate"));

  struct TextRow {
    const char* name;
    size_t size;
    int result;
    const char* text;
  } texts[] = {
      {"source_is_live_lidar", 8, 0, "0"}, {"is_live_lidar", 8, 0, "no"},
      {"is_pc_server", 8, 0, "client"},    {"is_pc_server", 3, 0, "cl"},
      {"is_live_direct_memory", 8, 0, "0"}, {"server_x", 8, -1, ""},
      {"sw_version", 8, -1, ""},           {"is_live_lidar", 1, -1, "zzz"},
  };
  for (const TextRow& row : texts) {
    // The buffer starts as "zzz", which separates two kinds of refusal: server_x and sw_version
    // leave an empty string, while a size of 1 is turned down before anything is written. "client"
    // in 3 bytes is cut to "cl" and still gives 0, unlike the version and serial number calls,
    // which give -1 for a cut text.
    char buf[8] = {'z', 'z', 'z', 0};
    EXPECT_EQ(c->get_attribute_string(row.name, buf, row.size), row.result) << row.name;
    EXPECT_STREQ(buf, row.text) << row.name;
  }
  EXPECT_TRUE(logged(6, "play file mode not support get_server_x"));
  EXPECT_TRUE(logged(6, "play file mode not support get_sw_version"));
  EXPECT_TRUE(logged(4, "buf_size too small 1"));
  // Through the library, a number comes first.
  char buf[32];
  // The number 10.0 is turned into text with six decimals, hence "10.000000".
  EXPECT_EQ(quor_lidar_get_attribute_string(h, "frame_rate", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "10.000000");
}

TEST_F(AttrTest, ReplayRefusesLidarSettings) {
  const int h = open_replay();
  QuorLidarClient* c = client(h);
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "server_x", "1"), -1);
  EXPECT_TRUE(logged(6, "play file mode ignore set_server_x"));
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "anything", "1"), -1);
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "faults_save_raw", "a,b"), -1);
  EXPECT_TRUE(logged(6, "play file mode ignore setting faults save raw"));
  EXPECT_TRUE(logged(2, "set faults_save_raw failed!"));
  // The list is kept in the client although the call returned -1: storing it does not depend on a
  // lidar taking it.
  EXPECT_EQ(ClientServices(c).faults_save_raw_copy(), "a,b");
  // The replay model is "j", which has no ring id converter. That is logged as a warning and still
  // answered with 0, so the missing converter is the thing to check, not the result.
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "use_ring_id", "1"), 0);
  EXPECT_TRUE(logged(4, "Pellanj cannot support command: use_ring_id "));
  EXPECT_EQ(quor_lidar_get_ring_id_converter(h), nullptr);
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "save_raw_data", "9000"), -1);
  EXPECT_TRUE(logged(2, "replay is not working"));
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "raw_data_save_path", dir_.c_str()), -1);
  // A refused path must not be remembered, or a later start could pick it up.
  EXPECT_EQ(quorvane::client_seam(c).raw_recoder_save_path, "");
  // The save number needs neither a lidar nor a start.
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "raw_data_save_num", "7"), 0);
  EXPECT_EQ(quorvane::client_seam(c).raw_data_save_num.load(), 7u);
  EXPECT_TRUE(logged(6, "set raw data save num to: 7"));
  // The number has to fill the whole text and fit 32 bits without a sign: 4294967296 is 2^32, one
  // above the largest value. After a bad text the former 7 stays in force.
  for (const char* bad : {"7x", "-1", "4294967296", "x", "7 "}) {
    EXPECT_EQ(quor_lidar_set_attribute_string(h, "raw_data_save_num", bad), -1) << bad;
    EXPECT_TRUE(logged(2, std::string("Invalid raw data save num: ") + bad));
    EXPECT_EQ(quorvane::client_seam(c).raw_data_save_num.load(), 7u);
  }
  // Empty text counts as 0 here, whereas save_raw_data refuses it.
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "raw_data_save_num", ""), 0);
  EXPECT_EQ(quorvane::client_seam(c).raw_data_save_num.load(), 0u);
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "raw_data_save_num", "4294967295"), 0);
  EXPECT_EQ(quorvane::client_seam(c).raw_data_save_num.load(), 4294967295u);
}

TEST_F(AttrTest, ForceSwitchesTakeExactlyZeroOrOne) {
  const int replay = open_replay("replay");
  const int live = open_live("live");
  // Counted after both clients are open, so that the requests made while opening do not disturb
  // the comparison at the end.
  const size_t requests = fake_.targets().size();
  for (int h : {replay, live}) {
    QuorLidarClient* c = client(h);
    for (const char* name : {"force_xyz_pointcloud", "force_vehicle_coordinate"}) {
      // The two switches live in different places: the point cloud one in the client, the vehicle
      // one in a static of QuorDataPacketUtils. Reading through this lambda lets the same steps
      // run for both.
      auto flag = [&] {
        return std::string(name) == "force_xyz_pointcloud"
                   ? quorvane::client_seam(c).force_xyz_pointcloud.load()
                   : QuorDataPacketUtils::vehicle_coordinate_.load() != 0;
      };
      EXPECT_EQ(quor_lidar_set_attribute_string(h, name, "1"), 0) << name;
      EXPECT_TRUE(flag()) << name;
      // The switch is at 1 during these attempts, so a text such as "" or "true" that was read as
      // 0 would turn it off and be seen. "01" and "0x1" show that the text is compared as it is
      // and not converted to a number.
      for (const char* bad : {"true", "", "01", " 1", "1 ", "2", "0x1"}) {
        EXPECT_EQ(quor_lidar_set_attribute_string(h, name, bad), -1) << name << bad;
        EXPECT_TRUE(logged(2, std::string("invalid parameter: ") + bad + ", must be 0 or 1"));
        EXPECT_TRUE(flag()) << name << bad;
      }
      EXPECT_EQ(quor_lidar_set_attribute_string(h, name, "0"), 0) << name;
      EXPECT_FALSE(flag()) << name;
    }
  }
  // One vehicle flag for the whole process.
  EXPECT_EQ(quor_lidar_set_attribute_string(replay, "force_vehicle_coordinate", "1"), 0);
  EXPECT_EQ(QuorDataPacketUtils::vehicle_coordinate_.load(), 1);
  EXPECT_EQ(fake_.targets().size(), requests);  // the lidar is never asked
}

// ---- Live client -------------------------------------------------------------------------------

TEST_F(AttrTest, LiveModesAndRegionOfInterest) {
  const int h = open_live();
  size_t before = sets();
  EXPECT_EQ(quor_lidar_set_reflectance_mode(h, QuorReflectanceMode(0)), -1);
  EXPECT_EQ(quor_lidar_set_reflectance_mode(h, QuorReflectanceMode(3)), -1);
  EXPECT_EQ(quor_lidar_set_return_mode(h, QuorMultipleReturnMode(0)), -1);
  EXPECT_EQ(quor_lidar_set_return_mode(h, QuorMultipleReturnMode(4)), -1);
  EXPECT_EQ(sets(), before);  // invalid modes send nothing

  EXPECT_EQ(quor_lidar_set_reflectance_mode(h, QuorReflectanceMode(2)), 0);
  EXPECT_EQ(quor_lidar_set_return_mode(h, QuorMultipleReturnMode(3)), 0);
  EXPECT_EQ(quor_lidar_set_roi(h, 1.5, -2.25), 0);
  // The three commands must arrive in the order of the calls, with the two region values in one
  // command and written with six decimals.
  EXPECT_EQ(sets_since(before), (std::vector<std::string>{"reflectance_mode=2", "return_mode=3",
                                                          "roi=1.500000,-2.250000"}));
  double hr = 0, vr = 0;
  EXPECT_EQ(quor_lidar_get_roi(h, &hr, &vr), 0);
  EXPECT_EQ(hr, 1.5);
  EXPECT_EQ(vr, -2.25);
  EXPECT_EQ(client(h)->get_roi(nullptr, &vr), 0);
  // Text that holds no numbers gives the positive result 1, and the outputs keep their values,
  // which is why hr is set to 7 first.
  fake_.set_attribute("roi", "wide");
  hr = 7;
  EXPECT_EQ(quor_lidar_get_roi(h, &hr, &vr), 1);
  EXPECT_EQ(hr, 7);
  fake_.fail_setting("return_mode", 500);
  // Mode 1 is within the range, so the request does go out; the -2 comes from the lidar's error
  // answer and not from the check of the argument.
  EXPECT_EQ(quor_lidar_set_return_mode(h, QuorMultipleReturnMode(1)), -2);

  QuorLidarState state = QuorLidarState(0);
  int value = 0;
  fake_.set_attribute("fw_state", "4,17");
  EXPECT_EQ(quor_lidar_get_fw_state(h, &state, &value), 0);
  EXPECT_EQ(state, 4);
  EXPECT_EQ(value, 17);
  EXPECT_EQ(client(h)->get_fw_state(&state, nullptr), 0);
  // One number where two are needed gives -1, while an attribute the lidar does not know gives -3.
  // Callers can tell a bad answer from a missing one.
  fake_.set_attribute("fw_state", "4");
  EXPECT_EQ(quor_lidar_get_fw_state(h, &state, &value), -1);
  fake_.remove_attribute("fw_state");
  EXPECT_EQ(quor_lidar_get_fw_state(h, &state, &value), -3);

  char text[16];
  EXPECT_EQ(quor_lidar_get_model(h, text, sizeof text), 0);
  EXPECT_STREQ(text, "t");
  EXPECT_EQ(quor_lidar_get_sn(h, text, sizeof text), 0);
  EXPECT_STREQ(text, "fake-sn-0001");
  // The live client reports text that is too long with -2, where the replay client cuts it and
  // returns -1.
  EXPECT_EQ(quor_lidar_get_fw_version(h, text, 4), -2);  // "3.102.10" does not fit
}

TEST_F(AttrTest, SetModeReadsTheModeFirst) {
  const int h = open_live();
  QuorLidarClient* c = client(h);
  // Requests up to here belong to opening the client; the comparison below starts at this mark and
  // so shows that the mode is read before it is set.
  const size_t first = fake_.targets().size();
  QuorLidarMode before = QuorLidarMode(0);
  QuorLidarStatus status = QuorLidarStatus(0);
  EXPECT_EQ(quor_lidar_set_mode(h, QuorLidarMode(5), &before, &status), 0);
  EXPECT_EQ(before, 3);
  EXPECT_EQ(status, 2);
  std::vector<std::string> t = fake_.targets();
  EXPECT_EQ(std::vector<std::string>(t.begin() + first, t.end()),
            (std::vector<std::string>{"/command/?get_mode_status", "/command/?set_mode=5"}));
  // A null status does not stop the reading, because the old mode is still wanted. It is 5, the
  // mode set a moment ago.
  EXPECT_EQ(quor_lidar_set_mode(h, QuorLidarMode(6), &before, nullptr), 0);
  EXPECT_EQ(before, 5);

  // Without a place for the old mode nothing is read.
  const size_t queries = fake_.count_target("/command/?get_mode_status");
  EXPECT_EQ(c->set_mode(QuorLidarMode(7), nullptr, nullptr), 0);
  EXPECT_EQ(fake_.count_target("/command/?get_mode_status"), queries);
  EXPECT_EQ(fake_.set_commands().back(), "mode=7");

  QuorLidarMode mode = QuorLidarMode(0), pre = QuorLidarMode(0);
  uint64_t ms = 9;
  EXPECT_EQ(quor_lidar_get_mode_status(h, &mode, &pre, &status, &ms), 0);
  // Modes 5, 6 and 7 were set in turn, so 7 is current and 6 is the one before. The time is
  // written here, 9 becoming 0, which the replay client does not do.
  EXPECT_EQ(mode, 7);
  EXPECT_EQ(pre, 6);
  EXPECT_EQ(ms, 0u);
  EXPECT_EQ(c->get_mode_status(&mode, nullptr, nullptr, nullptr), 0);
  // The answer has to be complete even when just the mode is asked for: two fields are refused
  // although the first one could be read.
  fake_.set_attribute("mode_status", "7,6");
  EXPECT_EQ(c->get_mode_status(&mode, nullptr, nullptr, nullptr), -1);

  // A failed read sets nothing.
  fake_.remove_attribute("mode_status");
  const size_t before_sets = sets();
  // 42 is a mode nobody sets, so finding it again shows that the failed read wrote nothing. The -3
  // of the read is passed on, and the set request is not sent.
  before = QuorLidarMode(42);
  EXPECT_EQ(quor_lidar_set_mode(h, QuorLidarMode(8), &before, &status), -3);
  EXPECT_TRUE(logged(4, "cannot get mode_before_change"));
  EXPECT_EQ(before, 42);
  EXPECT_EQ(sets(), before_sets);
}

TEST_F(AttrTest, LiveAttributesAndServerPrefix) {
  const int h = open_live();
  QuorLidarClient* c = client(h);
  fake_.set_attribute("starting_log", "boot ok");
  size_t first = fake_.targets().size();
  double v = 0;
  // A log text has no number form, so the client refuses the name itself without a request.
  EXPECT_EQ(c->get_attribute("server_starting_log", &v), -1);
  EXPECT_EQ(fake_.targets().size(), first);  // not asked
  EXPECT_EQ(c->get_attribute("server_frame_rate", &v), 0);
  EXPECT_EQ(v, 10.0);
  EXPECT_EQ(c->get_attribute("is_live_direct_memory", &v), -1);
  // Of the three calls only server_frame_rate reached the lidar, with the "server_" prefix taken
  // off: the request reads get_frame_rate.
  EXPECT_EQ(fake_.targets().size(), first + 1);
  EXPECT_EQ(fake_.targets().back(), "/command/?get_frame_rate");

  char buf[32];
  // The library tries the name as a number first. That attempt fails for this name, as shown
  // above, and the text answer is used.
  EXPECT_EQ(quor_lidar_get_attribute_string(h, "server_starting_log", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "boot ok");
  EXPECT_EQ(fake_.targets().back(), "/command/?get_starting_log");
  first = fake_.targets().size();
  struct Row {
    const char* name;
    const char* text;
  } fixed[] = {{"is_live_lidar", "yes"}, {"is_pc_server", "client"}, {"is_live_direct_memory", "0"}};
  for (const Row& row : fixed) {
    EXPECT_EQ(c->get_attribute_string(row.name, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, row.text);
  }
  // The three fixed names are answered by the client, so the request count has not moved.
  EXPECT_EQ(fake_.targets().size(), first);
  EXPECT_EQ(c->get_attribute_string("sw_version", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "3.102.10-fake");
  // A live client has no answer of its own for this name, and the result is the -3 of an attribute
  // the lidar does not know; the replay client answers "0".
  EXPECT_EQ(c->get_attribute_string("source_is_live_lidar", buf, sizeof buf), -3);

  const size_t before = sets();
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "server_foo", "bar"), 0);
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "other", "v"), 0);
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "faults_save_raw", "3,4"), 0);
  EXPECT_TRUE(logged(6, "faults save raw: 3,4"));
  // The prefix is dropped when setting as well: server_foo arrives as foo. A name without the
  // prefix is sent unchanged.
  EXPECT_EQ(sets_since(before),
            (std::vector<std::string>{"foo=bar", "other=v", "faults_save_raw=3,4"}));
  EXPECT_EQ(ClientServices(c).faults_save_raw_copy(), "3,4");
  fake_.fail_setting("faults_save_raw");
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "faults_save_raw", "5"), -1);
  EXPECT_TRUE(logged(2, "set faults_save_raw failed!"));
  fake_.fail_setting("foo", 404);
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "server_foo", "x"), -2);
}

TEST_F(AttrTest, UseRingIdDependsOnTheModel) {
  struct Row {
    const char* model;  // nullptr: the query fails
    const char* value;
    int result;
    bool converter;
    std::vector<std::string> sent;
    const char* log;
  } rows[] = {
      {"t", "1", 0, true, {"ring_id_table=1"}, nullptr},
      {"m", "1", 0, true, {"ring_id_table=1"}, nullptr},
      {"M", "1", 0, true, {"ring_id_table=1"}, nullptr},
      {"t", "2", -1, false, {}, "invalid parameter:2, only support 1"},
      {"j", "1", 0, false, {}, "Pellanj cannot support command: use_ring_id "},
      {"tt", "1", 0, false, {}, "Pellan cannot support command: use_ring_id "},
      {nullptr, "1", 0, false, {}, "Pellan cannot support command: use_ring_id "},
  };
  for (const Row& row : rows) {
    // A new client for each row, because a converter made for one model would otherwise still be
    // there in the next. The model is changed after opening, so what counts is the model at the
    // time of the attribute call.
    const int h = open_live("ring");
    if (row.model) {
      fake_.set_attribute("model", row.model);
    } else {
      fake_.remove_attribute("model");
    }
    clear_log();
    const size_t before = sets();
    EXPECT_EQ(quor_lidar_set_attribute_string(h, "use_ring_id", row.value), row.result)
        << (row.model ? row.model : "none");
    // The result alone does not tell whether ring ids work: models "j" and "tt" answer 0 without a
    // converter. "tt" also shows that the whole model name is compared and not its first letter.
    EXPECT_EQ(quor_lidar_get_ring_id_converter(h) != nullptr, row.converter);
    EXPECT_EQ(sets_since(before), row.sent);
    if (row.log) {
      // The log was cleared for this row, so the count covers one call and the message must appear
      // exactly once.
      EXPECT_EQ(count_containing(row.log), 1) << row.log;
    }
    EXPECT_EQ(quor_lidar_close(h), 0);
  }
  // A failed table request keeps the converter.
  fake_.set_attribute("model", "t");
  fake_.fail_setting("ring_id_table");
  const int h = open_live("ring");
  // The converter is made before the lidar is asked for its table, so it exists although the call
  // gives -2. The second call finds it and must keep the same object, since callers may hold the
  // pointer.
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "use_ring_id", "1"), -2);
  RingIdConverterInterface* converter = quor_lidar_get_ring_id_converter(h);
  EXPECT_NE(converter, nullptr);
  fake_.clear_failing("ring_id_table");
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "use_ring_id", "1"), 0);
  EXPECT_EQ(quor_lidar_get_ring_id_converter(h), converter);
}

// ---- Raw-data receiver, save path and number ---------------------------------------------------

TEST_F(AttrTest, SaveRawDataSequences) {
  const int h = open_live("raw");
  QuorLidarClient* c = client(h);
  // The setting is refused until the client has been started, even for 0, and the same goes for
  // the save path.
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "save_raw_data", "0"), -1);
  EXPECT_TRUE(logged(2, "raw is not working"));
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "raw_data_save_path", dir_.c_str()), -1);
  ASSERT_EQ(quor_lidar_start(h), 0);

  // 0 with no receiver still tells the lidar to stop.
  size_t before = sets();
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "save_raw_data", "0"), 0);
  EXPECT_TRUE(logged(6, "stop receiving raw data."));
  // Port 65535 is the value that tells the lidar to stop sending. Negative numbers, as in the next
  // step, mean the same as 0.
  EXPECT_EQ(sets_since(before), (std::vector<std::string>{"udp_raw_port=65535"}));
  before = sets();
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "save_raw_data", "-3"), 0);
  EXPECT_EQ(sets_since(before), (std::vector<std::string>{"udp_raw_port=65535"}));

  // Text that is not a port is refused with nothing sent.
  before = sets();
  // The list covers one above the port range, trailing letters, empty text and a number too large
  // for 64 bits. None of them may pass as a port or as 0, which would stop the sending.
  for (const char* bad : {"70000", "65536", "abc", "", "12x", "99999999999999999999"})
    EXPECT_EQ(quor_lidar_set_attribute_string(h, "save_raw_data", bad), -1) << bad;
  const uint16_t p = free_udp_port();
  // The two ports have to differ, or the change from P to Q below would be answered with "already
  // listen".
  uint16_t q = free_udp_port();
  while (q == p) q = free_udp_port();
  const std::string ps = std::to_string(p), qs = std::to_string(q);
  // The port itself is good, but without a save path nothing is started. The check comes before
  // the lidar is told, so the set count is unchanged afterwards.
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "save_raw_data", ps.c_str()), -1);
  EXPECT_TRUE(logged(2, "raw data save path not set!"));
  EXPECT_EQ(sets(), before);

  const std::string save = dir_ + "/raw";
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "raw_data_save_path", save.c_str()), 0);
  struct stat st;
  // Setting the path creates the directory, open to its owner alone.
  ASSERT_EQ(stat(save.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(logged(6, "set raw data save path to: " + save));

  // P starts.
  before = sets();
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "save_raw_data", ps.c_str()), 0);
  EXPECT_EQ(sets_since(before), (std::vector<std::string>{"udp_raw_port=" + ps}));
  ASSERT_NE(quorvane::client_seam(c).raw_recorder, nullptr);
  EXPECT_EQ(quorvane::client_seam(c).raw_data_port.load(), p);
  EXPECT_TRUE(logged(6, "start receiving raw data. port: " + ps));
  // The receiver binds its socket on its own thread, so the port may not be bound yet when the
  // attribute call returns.
  EXPECT_TRUE(wait_until([&] { return quorvane::client_seam(c).raw_recorder->bound_port() == p; }));
  // P again changes nothing.
  before = sets();
  // The address is remembered to show that the same receiver goes on, and was not replaced by a
  // new one on the same port.
  quorvane::RawReceiver* receiver = quorvane::client_seam(c).raw_recorder.get();
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "save_raw_data", ps.c_str()), 0);
  EXPECT_TRUE(logged(6, "already listen to port " + ps));
  EXPECT_EQ(sets(), before);
  EXPECT_EQ(quorvane::client_seam(c).raw_recorder.get(), receiver);
  // Q stops P and starts Q.
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "save_raw_data", qs.c_str()), 0);
  EXPECT_TRUE(logged(6, "stop listening to port " + ps));
  // The mark taken before the repeated P still holds, as that call sent nothing. The stop has to
  // reach the lidar before the new port does.
  EXPECT_EQ(sets_since(before),
            (std::vector<std::string>{"udp_raw_port=65535", "udp_raw_port=" + qs}));
  ASSERT_NE(quorvane::client_seam(c).raw_recorder, nullptr);
  EXPECT_TRUE(wait_until([&] { return quorvane::client_seam(c).raw_recorder->bound_port() == q; }));
  EXPECT_EQ(quorvane::client_seam(c).raw_data_port.load(), q);

  // A failing lidar command at each step.
  fake_.fail_setting("udp_raw_port");
  // Changing from Q to P fails at the stop command. The old receiver is already taken down by
  // then, and the call returns without trying the new port.
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "save_raw_data", ps.c_str()), -1);
  EXPECT_TRUE(logged(4, "stop raw data sender in lidar server failed"));
  EXPECT_EQ(quorvane::client_seam(c).raw_recorder, nullptr);  // the old receiver is gone, no new one
  EXPECT_EQ(quorvane::client_seam(c).it_raw_recorder, nullptr);
  // With no receiver left there is nothing to stop, so this call goes straight to the start
  // command and fails there. The message differs for that reason.
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "save_raw_data", ps.c_str()), -1);
  EXPECT_TRUE(logged(4, "start raw data sender in lidar server failed"));
  EXPECT_EQ(quorvane::client_seam(c).raw_recorder, nullptr);
  // The stop message has already been logged once above; without clearing, the next check would
  // pass on the old entry.
  clear_log();
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "save_raw_data", "0"), -1);
  EXPECT_TRUE(logged(4, "stop raw data sender in lidar server failed"));
  fake_.clear_failing("udp_raw_port");

  // Stop shuts the receiver's thread down and keeps the objects; the same port answers as
  // before, and 0 ends it.
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "save_raw_data", ps.c_str()), 0);
  ASSERT_EQ(quor_lidar_stop(h), 0);
  ASSERT_NE(quorvane::client_seam(c).it_raw_recorder, nullptr);
  EXPECT_TRUE(quorvane::client_seam(c).it_raw_recorder->is_shutdown());
  // The client has to be running again before save_raw_data is accepted.
  ASSERT_EQ(quor_lidar_start(h), 0);
  // "already listen" was logged earlier in this test too, so the log is emptied first.
  clear_log();
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "save_raw_data", ps.c_str()), 0);
  EXPECT_TRUE(logged(6, "already listen to port " + ps));
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "save_raw_data", "0"), 0);
  EXPECT_EQ(quorvane::client_seam(c).raw_recorder, nullptr);
  EXPECT_EQ(quorvane::client_seam(c).it_raw_recorder, nullptr);
}

TEST_F(AttrTest, RunningReceiverTakesTheNewPathAndNumber) {
  const int h = open_live("raw");
  QuorLidarClient* c = client(h);
  ASSERT_EQ(quor_lidar_start(h), 0);
  const std::string first = dir_ + "/first", second = dir_ + "/second";
  ASSERT_EQ(quor_lidar_set_attribute_string(h, "raw_data_save_path", first.c_str()), 0);
  ASSERT_EQ(quor_lidar_set_attribute_string(h, "raw_data_save_num", "7"), 0);
  const uint16_t port = free_udp_port();
  ASSERT_EQ(quor_lidar_set_attribute_string(h, "save_raw_data", std::to_string(port).c_str()), 0);
  // The receiver must be bound before the sender starts, because a UDP datagram sent to a port
  // nobody listens on is lost.
  ASSERT_TRUE(wait_until([&] { return quorvane::client_seam(c).raw_recorder->bound_port() == port; }));
  EXPECT_EQ(quorvane::client_seam(c).raw_recorder->save_num(), 7u);
  EXPECT_EQ(quorvane::client_seam(c).raw_recorder->save_path(), first);
  ASSERT_EQ(quor_lidar_set_attribute_string(h, "raw_data_save_path", second.c_str()), 0);
  ASSERT_EQ(quor_lidar_set_attribute_string(h, "raw_data_save_num", "9"), 0);
  // Both settings reach a receiver that is already running, without a restart: 7 and the first
  // directory have been replaced.
  EXPECT_EQ(quorvane::client_seam(c).raw_recorder->save_num(), 9u);
  EXPECT_EQ(quorvane::client_seam(c).raw_recorder->save_path(), second);

  FakeRawSender lidar;
  ASSERT_TRUE(lidar.ok());
  lidar.set_target_port(port);
  ASSERT_TRUE(lidar.send_recording(5, "SN1", "hot", {FakeRawSender::chunk_payload(5, 0)}));
  // The whole listing is compared, so exactly one visible file may be there. Its name is built
  // from the serial number "SN1" and the name "hot" given to the sender.
  EXPECT_TRUE(wait_until([&] { return list_dir(second) == std::vector<std::string>{"snSN1-hot.quor_raw"}; }, 10));
  EXPECT_TRUE(list_dir(first).empty());
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "save_raw_data", "0"), 0);
}

// Only the last part of a path is created. Here "no" is missing as well, so creating "no/such"
// fails and the stored path stays empty.
TEST_F(AttrTest, SavePathThatCannotBeCreated) {
  const int h = open_live("path");
  ASSERT_EQ(quor_lidar_start(h), 0);
  const std::string missing = dir_ + "/no/such";
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "raw_data_save_path", missing.c_str()), -1);
  EXPECT_TRUE(logged(2, "create " + missing + " failed"));
  EXPECT_EQ(quorvane::client_seam(client(h)).raw_recoder_save_path, "");
}

// Read and write permission checks, seen only by an ordinary user: as root access() grants
// everything. The child test runs in a copy of this program started through setpriv.
TEST_F(AttrTest, SavePathPermissionsAsOrdinaryUser) {
  const char* child = getenv(kChildDirEnv);
  if (!child) GTEST_SKIP() << "runs in the child of SavePathPermissionsChecked";
  // The child has a fixture of its own, with its own fake lidar and dir_. The directories under
  // test are the parent's and are reached through the variable.
  const int h = open_live("path");
  ASSERT_EQ(quor_lidar_start(h), 0);
  const std::string read_only = std::string(child) + "/read_only";
  const std::string write_only = std::string(child) + "/write_only";
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "raw_data_save_path", read_only.c_str()), -1);
  EXPECT_TRUE(logged(2, "path " + read_only + " is not writable."));
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "raw_data_save_path", write_only.c_str()), -1);
  EXPECT_TRUE(logged(2, "path " + write_only + " is not readable."));
  EXPECT_EQ(quorvane::client_seam(client(h)).raw_recoder_save_path, "");
  // "mine" does not exist yet. The ordinary user can create it because the parent directory is
  // writable for everyone.
  const std::string own = std::string(child) + "/open/mine";
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "raw_data_save_path", own.c_str()), 0);
  EXPECT_EQ(quorvane::client_seam(client(h)).raw_recoder_save_path, own);
}

TEST_F(AttrTest, SavePathPermissionsChecked) {
  if (getenv(kChildDirEnv)) GTEST_SKIP();
  // The child may run as another user and has to be able to pass through this directory to reach
  // those below it.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  // The final modes are set with chmod and not through mkdir, whose mode is cut by the umask: with
  // umask 022, 0777 would become 0755. 0555 allows reading and entering, 0333 writing and
  // entering.
  for (const char* sub : {"/read_only", "/write_only", "/open"}) ASSERT_EQ(mkdir((dir_ + sub).c_str(), 0700), 0);
  ASSERT_EQ(chmod((dir_ + "/read_only").c_str(), 0555), 0);
  ASSERT_EQ(chmod((dir_ + "/write_only").c_str(), 0333), 0);
  ASSERT_EQ(chmod((dir_ + "/open").c_str(), 0777), 0);
  // The name is used as a gtest filter, so it has to follow when the child test is renamed.
  run_child_as_ordinary_user("AttrTest.SavePathPermissionsAsOrdinaryUser");
  // A skip or a failed assertion inside the helper leaves only the helper. Without this check the
  // test would go on and look for a directory that the child has not made.
  if (IsSkipped() || HasFatalFailure()) return;
  // The child's receiver directory was created by the child, with its own mode.
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/open/mine").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A raw-data receiver whose thread cannot be made: the attribute fails with the thread's
// error logged, nothing of the receiver is kept and the lidar is told to stop sending; once
// threads can be made again the same port starts. Threads are refused through RLIMIT_NPROC,
// which binds an ordinary user only; the lidar is the parent's fake, so that the limit
// refuses no thread but the receiver's.
TEST_F(AttrTest, SaveRawDataWithoutThreadsAsOrdinaryUser) {
  const char* child = getenv(kChildDirEnv);
  const char* ports = getenv(kChildPortsEnv);
  // Both variables are needed, since the permission test sets the directory alone.
  if (!child || !ports) GTEST_SKIP() << "runs in the child of SaveRawDataWhenNoThreadCanStart";
  unsigned lidar_port = 0, raw_port = 0;
  ASSERT_EQ(sscanf(ports, "%u %u", &lidar_port, &raw_port), 2);
  const std::string ps = std::to_string(raw_port);
  // This connects to the parent's fake lidar and not to the fixture's own, which also lets the
  // parent check the commands afterwards.
  const int h = quor_lidar_open_live("nothread", "127.0.0.1", static_cast<uint16_t>(lidar_port), 4, 0);
  ASSERT_GT(h, 0);
  QuorLidarClient* c = client(h);
  ASSERT_EQ(quor_lidar_start(h), 0);
  const std::string save = std::string(child) + "/open/raw";
  ASSERT_EQ(quor_lidar_set_attribute_string(h, "raw_data_save_path", save.c_str()), 0);

  struct rlimit normal;
  ASSERT_EQ(getrlimit(RLIMIT_NPROC, &normal), 0);
  struct rlimit none = normal;
  // Only the soft limit is lowered. The hard limit stays, so an ordinary user may raise the soft
  // one to its old value again.
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_NPROC, &none), 0);
  const int refused = quor_lidar_set_attribute_string(h, "save_raw_data", ps.c_str());
  // The limit is restored before the result is checked, so that a failed expectation does not
  // leave the rest of the test without threads.
  ASSERT_EQ(setrlimit(RLIMIT_NPROC, &normal), 0);
  EXPECT_EQ(refused, -1);
  // Only the beginning is compared, because the text in the parentheses depends on the error of
  // the system.
  EXPECT_TRUE(quortest::logged_prefix(2, "nothread cannot start the raw recorder thread ("));
  EXPECT_EQ(quorvane::client_seam(c).raw_recorder, nullptr);
  EXPECT_EQ(quorvane::client_seam(c).it_raw_recorder, nullptr);

  clear_log();
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "save_raw_data", ps.c_str()), 0);
  EXPECT_TRUE(logged(6, "start receiving raw data. port: " + ps));
  ASSERT_NE(quorvane::client_seam(c).raw_recorder, nullptr);
  EXPECT_TRUE(wait_until([&] { return quorvane::client_seam(c).raw_recorder->bound_port() == static_cast<int>(raw_port); }));
  EXPECT_EQ(quor_lidar_set_attribute_string(h, "save_raw_data", "0"), 0);
  EXPECT_EQ(quor_lidar_stop(h), 0);
  EXPECT_EQ(quor_lidar_close(h), 0);
}

TEST_F(AttrTest, SaveRawDataWhenNoThreadCanStart) {
  if (getenv(kChildDirEnv)) GTEST_SKIP();
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ + "/open").c_str(), 0700), 0);
  ASSERT_EQ(chmod((dir_ + "/open").c_str(), 0777), 0);
  const uint16_t raw_port = free_udp_port();
  // A port of 0 would be understood as the order to stop receiving.
  ASSERT_NE(raw_port, 0);
  run_child_as_ordinary_user("AttrTest.SaveRawDataWithoutThreadsAsOrdinaryUser",
                             std::to_string(fake_.port()) + " " + std::to_string(raw_port));
  if (IsSkipped() || HasFatalFailure()) return;
  // The lidar was told the port, then to stop sending when the thread could not start.
  const std::string to_port = "udp_raw_port=" + std::to_string(raw_port);
  std::vector<std::string> raw_sets;
  // Other settings reach the lidar too, for instance while the client starts, so just the raw-data
  // port commands are picked out.
  for (const std::string& s : fake_.set_commands())
    if (s.rfind("udp_raw_port=", 0) == 0) raw_sets.push_back(s);
  // The first pair is the refused start and its withdrawal; the second is the successful start and
  // the final "0".
  EXPECT_EQ(raw_sets, (std::vector<std::string>{to_port, "udp_raw_port=65535", to_port,
                                                "udp_raw_port=65535"}));
}

// ---- Angle table ---------------------------------------------------------------------------------

struct TableBuffer {
  // The block is zeroed and has the full table size that the call may fill. The object frees it
  // when it goes out of scope, so it must not be copied: two copies would free the same block.
  TableBuffer() : packet(static_cast<QuorDataPacket*>(calloc(1, QuorLidarClient::kAnglehvTableSize))) {}
  ~TableBuffer() { free(packet); }
  // n must not go beyond the table size, since nothing checks it here.
  std::string bytes(size_t n) const { return std::string(reinterpret_cast<const char*>(packet), n); }
  QuorDataPacket* packet;
};

TEST_F(AttrTest, GoodAngleTableIsFetchedOnce) {
  const int h = open_live("table");
  QuorLidarClient* c = client(h);
  const PacketBuilder table = angle_table();
  fake_.set_anglehv_table(as_text(table));
  TableBuffer out;
  ASSERT_EQ(quor_lidar_get_anglehv_table(h, out.packet), 0);
  EXPECT_EQ(out.bytes(table.size()), as_text(table));
  ASSERT_NE(ClientServices(c).anglehv_table_for_conversion(), nullptr);
  // The pointer for the conversion leads to the records, which begin 80 bytes into the packet, so
  // the comparison leaves those first 80 bytes out.
  EXPECT_EQ(memcmp(ClientServices(c).anglehv_table_for_conversion(), table.data() + 80, table.size() - 80), 0);
  TableBuffer again;
  ASSERT_EQ(quor_lidar_get_anglehv_table(h, again.packet), 0);
  EXPECT_EQ(again.bytes(table.size()), as_text(table));
  // Two successful calls and one request: the second table came from the cache.
  EXPECT_EQ(fake_.count_target("/command/?get_anglehv_table"), 1u);
  // A table once cached stays, whatever is offered later.
  PacketBuilder other = angle_table();
  // Offset 90 lies 10 bytes into the records, and sealing again gives the changed table a correct
  // checksum. It is thus a good table that is turned away just because one is cached; storing
  // still reports true.
  other.put_u16(90, 0x1234).seal();
  EXPECT_TRUE(ClientServices(c).store_anglehv_table(other.data(), other.size()));
  ASSERT_EQ(quor_lidar_get_anglehv_table(h, again.packet), 0);
  EXPECT_EQ(again.bytes(table.size()), as_text(table));
}

TEST_F(AttrTest, BadAngleTablesAreRefusedAndFetchedAgain) {
  const PacketBuilder good = angle_table();
  struct Row {
    const char* what;
    std::string body;
    // Says whether a checksum message is expected. The rows with a bad size or a short body are
    // refused earlier, so their log must not mention the checksum. PacketBuilder(good) works on a
    // copy, and good itself stays intact for the later step.
    bool crc_checked;  // the checksum is reached
  } rows[] = {
      {"wrong checksum", as_text(PacketBuilder(good).flip(100)), true},
      {"size field 25", as_text(PacketBuilder(good).size_field(25).seal()), false},
      {"size field above the body", as_text(PacketBuilder(good).size_field(static_cast<uint32_t>(good.size() + 1)).seal()), false},
      {"shorter than a header", as_text(good).substr(0, 12), false},
      {"empty", "", false},
  };
  for (const Row& row : rows) {
    const int h = open_live("table");
    QuorLidarClient* c = client(h);
    fake_.set_anglehv_table(row.body);
    const size_t fetches = fake_.count_target("/command/?get_anglehv_table");
    TableBuffer out;
    // The pattern must still be there after the refusal: a bad table is not copied to the caller,
    // not even in part.
    memset(out.packet, 0x5A, 64);
    clear_log();
    EXPECT_EQ(quor_lidar_get_anglehv_table(h, out.packet), -1) << row.what;
    EXPECT_TRUE(logged(2, "get_anglehv_table failed ret=-1")) << row.what;
    EXPECT_EQ(count_containing("checksum mismatch"), row.crc_checked ? 1 : 0) << row.what;
    EXPECT_FALSE(quorvane::client_seam(c).anglehv_table_cached.load()) << row.what;
    EXPECT_EQ(ClientServices(c).anglehv_table_for_conversion(), nullptr);
    EXPECT_EQ(out.bytes(64), std::string(64, 0x5A)) << row.what;
    EXPECT_EQ(quor_lidar_get_anglehv_table(h, out.packet), -1) << row.what;
    // Two calls, two requests: a failure is not cached, so the client can recover as soon as the
    // lidar has a good table.
    EXPECT_EQ(fake_.count_target("/command/?get_anglehv_table"), fetches + 2) << row.what;
    // Once the lidar offers a good table, it is taken.
    fake_.set_anglehv_table(as_text(good));
    EXPECT_EQ(quor_lidar_get_anglehv_table(h, out.packet), 0) << row.what;
    EXPECT_EQ(out.bytes(good.size()), as_text(good));
    EXPECT_EQ(quor_lidar_close(h), 0);
  }
  // Failures of the channel are passed on.
  const int h = open_live("table");
  fake_.remove_attribute("anglehv_table");
  TableBuffer out;
  EXPECT_EQ(quor_lidar_get_anglehv_table(h, out.packet), -3);
  EXPECT_TRUE(logged(2, "get_anglehv_table failed ret=-3"));
  // One byte more than the table buffer holds. The body is refused for its length with -2, before
  // its content matters.
  fake_.set_anglehv_table(std::string(QuorLidarClient::kAnglehvTableSize + 1, 'a'));
  EXPECT_EQ(quor_lidar_get_anglehv_table(h, out.packet), -2);
}

TEST_F(AttrTest, EightThreadsFetchWhileTheCacheIsRead) {
  const int h = open_live("table");
  QuorLidarClient* c = client(h);
  const PacketBuilder table = angle_table();
  fake_.set_anglehv_table(as_text(table));
  // The threads wait for this flag, so that their calls overlap instead of running one after
  // another while the threads are still being made.
  std::atomic<bool> go{false};
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      TableBuffer out;
      while (!go.load()) std::this_thread::yield();
      if (quor_lidar_get_anglehv_table(h, out.packet) == 0 &&
          out.bytes(table.size()) == as_text(table))
        ok.fetch_add(1);
    });
  }
  std::atomic<bool> reader_ok{false};
  std::thread reader([&] {
    while (!go.load()) std::this_thread::yield();
    const char* records = nullptr;
    // The pointer is stored inside the condition, so once seen is true, records is not null; the
    // && below keeps memcmp from running after a timeout. The records must be complete as soon as
    // the pointer is visible.
    const bool seen = wait_until([&] { return (records = ClientServices(c).anglehv_table_for_conversion()) != nullptr; }, 10);
    reader_ok = seen && memcmp(records, table.data() + 80, table.size() - 80) == 0;
  });
  go = true;
  // All threads are joined before the checks and before the locals they refer to go out of scope.
  for (std::thread& t : threads) t.join();
  reader.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_TRUE(reader_ok.load());
  // Eight calls at the same time lead to one request: a caller that comes while the table is being
  // fetched gets the same table and does not start a fetch of its own.
  EXPECT_EQ(fake_.count_target("/command/?get_anglehv_table"), 1u);
}

}  // namespace
