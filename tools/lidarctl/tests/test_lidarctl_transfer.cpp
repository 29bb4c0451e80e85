// test-labels: threaded
// Downloads, uploads, streamed prints and the parameter-file check of lidarctl, run as a
// child process against the fake maintenance service.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fake_maintenance.h"
#include "run_program.h"
#include "temp_dir.h"

using lidarctl_test::read_file;
using lidarctl_test::RunResult;
using lidarctl_test::TempDir;
using lidarctl_test::write_file;
using quortest::Download;
using quortest::FakeMaintenance;
using quortest::Upload;

namespace {

// The tests script a download or upload on the fake, run lidarctl on paths inside a temporary
// directory, and then check status, messages, file contents and the directory listing. The listing
// matters because it reveals leftover partial files as well as missing ones. Payloads come from a
// generator that returns the same bytes for the same size, so a test can rebuild the expected data
// instead of keeping it. Where the commands sent are checked, the log size must be noted just
// before the run.
std::string pattern(size_t size) {
  std::string s(size, 0);
  // The first term repeats every 256 bytes; the second moves the sequence by one every 8192 bytes.
  // Byte 0 is 0 but byte 8192 is 1, so neighbouring 8 KiB blocks that are swapped, lost or sent
  // twice change the content. The data includes zero bytes from the first position on.
  for (size_t i = 0; i < size; ++i) s[i] = (char)(i * 131 + (i >> 13));
  return s;
}

// The fake and the directory are members, so each test starts with an empty log and a directory of
// its own.
class LidarctlTransfer : public ::testing::Test {
 protected:
  RunResult cmd(std::vector<std::string> words) {
    words.insert(words.begin(), "127.0.0.1:" + std::to_string(fake_.port()));
    return lidarctl_test::run_program(LIDARCTL_PATH, words);
  }
  // Commands after the server-information exchange of the last run.
  std::vector<std::string> sent_since(size_t before) const {
    // Returns everything logged after the entry at before, so the count must be taken directly
    // ahead of the one run being examined. If nothing was logged, the check fails and an empty
    // list is returned rather than reading past the end.
    std::vector<std::string> all = fake_.commands();
    EXPECT_GT(all.size(), before);
    if (all.size() <= before) return {};
    EXPECT_EQ(all[before], "get_server_info");
    return std::vector<std::string>(all.begin() + before + 1, all.end());
  }

  FakeMaintenance fake_;
  TempDir dir_;
};

}  // namespace

TEST_F(LidarctlTransfer, DownloadOfThreeMiBAndFiveBytesIsByteIdentical) {
  // The size is 3,145,733 bytes; the odd five at the end make sure that a last piece smaller than
  // the rest is written too.
  const std::string payload = pattern(3 * 1048576 + 5);
  fake_.set_download("download_cal_file 0", Download(payload));
  const std::string target = dir_.file("cal.bin");
  RunResult r = cmd({"download_cal_file", "0", target});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Download success!\n"), std::string::npos) << r.out;
  EXPECT_TRUE(read_file(target) == payload);
  // The listing holds the target alone, so no temporary file may remain after success.
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"cal.bin"});
}

// Covers the promise that a backup survives a failed download: the target must hold its old
// content until the new data is complete and its digest agrees.
TEST_F(LidarctlTransfer, FailedDownloadLeavesTheExistingFileAlone) {
  const std::string target = dir_.file("backup.yaml");
  const std::string good = "calibration backup\n";
  struct Case {
    Download download;
    int status;
  };
  // A digest that does not match gives 251 (-5), and the kUpperDigest row is treated as such a
  // mismatch. The two transfers that end early give 254 (-2).
  const Case cases[] = {
      {Download(pattern(100000), Download::Mode::kWrongDigest), 251},
      {Download(pattern(100000), Download::Mode::kUpperDigest), 251},
      {Download(pattern(100000), Download::Mode::kTruncated), 254},
      {Download(pattern(100), Download::Mode::kCloseAfterLength), 254},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    write_file(target, good);
    fake_.set_download("download_internal_file 7", c.download);
    RunResult r = cmd({"download_internal_file", "7", target});
    EXPECT_EQ(r.status, c.status);
    // The message shows the return code before it is cut to eight bits, so 251 - 256 gives the
    // expected ret=-5.
    EXPECT_NE(r.err.find("Download failed! ret=" + std::to_string(c.status - 256) + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("Download success!"), std::string::npos);
    EXPECT_EQ(read_file(target), good);
    // A second name here would be a partial download left behind.
    EXPECT_EQ(dir_.entries(), std::vector<std::string>{"backup.yaml"});
  }
}

TEST_F(LidarctlTransfer, DownloadPathsAndCommandLines) {
  // get_log_file sends its bare word and saves into its one argument.
  fake_.set_download("get_log_file", Download("log lines\n"));
  size_t before = fake_.commands().size();
  RunResult r = cmd({"get_log_file", dir_.file("log.txt")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sent_since(before), std::vector<std::string>{"get_log_file"});
  EXPECT_EQ(read_file(dir_.file("log.txt")), "log lines\n");

  // A directory that does not exist: nothing is sent.
  before = fake_.commands().size();
  // The parent directory is missing, so the file cannot be created. The error must come before the
  // download is requested, leaving get_server_info as the sole entry.
  const std::string missing = dir_.file("no/such/dir/cal.yaml");
  r = cmd({"download_cal_file", "0", missing});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Error: cannot open " + missing + "\n");
  EXPECT_TRUE(sent_since(before).empty());

  before = fake_.commands().size();
  r = cmd({"download_cal_file"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Error: please set file path\n");
  EXPECT_TRUE(sent_since(before).empty());
}

// A symbolic link (followed or replaced), a directory or a FIFO at the target: refused
// before the lidar is asked for anything, and left as it was.
TEST_F(LidarctlTransfer, DownloadTargetThatIsNotARegularFileIsRefusedBeforeAnythingIsSent) {
  fake_.set_download("download_cal_file 0", Download("new calibration\n"));
  const std::string real = dir_.file("real.yaml");
  write_file(real, "calibration backup\n");
  ASSERT_EQ(mkdir(dir_.file("sub").c_str(), 0755), 0);
  struct Case {
    const char* name;
    mode_t type;  // of the target, not followed
  };
  // The names match the objects created below, and the type is that of the object itself: S_IFLNK
  // for a link, whatever it points to.
  const Case cases[] = {
      {"link_to_file", S_IFLNK}, {"dangling_link", S_IFLNK}, {"link_to_dir", S_IFLNK},
      {"dir", S_IFDIR},          {"fifo", S_IFIFO},
  };
  ASSERT_EQ(symlink(real.c_str(), dir_.file("link_to_file").c_str()), 0);
  // The link points to a name that does not exist. Opening it for writing in the ordinary way
  // would create that file, which the last check of this test rules out.
  ASSERT_EQ(symlink(dir_.file("nothing").c_str(), dir_.file("dangling_link").c_str()), 0);
  ASSERT_EQ(symlink(dir_.file("sub").c_str(), dir_.file("link_to_dir").c_str()), 0);
  ASSERT_EQ(mkdir(dir_.file("dir").c_str(), 0755), 0);
  // Opening a FIFO for writing normally blocks until a reader appears, so a program that did not
  // look at the type first could hang here until the deadline.
  ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0644), 0);
  // Taken after all the objects exist, so the comparison at the end shows that the refused runs
  // added and removed nothing.
  const std::vector<std::string> entries = dir_.entries();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir_.file(c.name);
    size_t before = fake_.commands().size();
    RunResult r = cmd({"download_cal_file", "0", target});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Error: cannot open " + target + ": not a regular file\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(sent_since(before).empty());
    struct stat st;
    // lstat looks at the link itself; stat would follow it and report the type of its target.
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
  }
  EXPECT_EQ(read_file(real), "calibration backup\n");
  EXPECT_EQ(dir_.entries(), entries);
  EXPECT_EQ(access(dir_.file("nothing").c_str(), F_OK), -1);
}

// A download must not widen access to a private file or hand it to another owner, so mode, user
// and group are compared after the replacement.
TEST_F(LidarctlTransfer, ReplacedFileKeepsItsModeAndOwner) {
  fake_.set_download("download_internal_file 2", Download("new content\n"));
  struct Case {
    mode_t mode;
    uid_t uid;
    gid_t gid;
  };
  // A private file, a read-only one (root may write it) and one of another user.
  const Case cases[] = {{0600, 0, 0}, {0444, 0, 0}, {0640, 65534, 65534}};
  const std::string target = dir_.file("internal.cfg");
  for (const Case& c : cases) {
    // The trace shows the mode in decimal: 0600 appears as 384.
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.uid));
    // Removes the file of the previous row, whose mode or owner could otherwise carry over or
    // prevent the rewrite.
    unlink(target.c_str());
    write_file(target, "old content\n");
    ASSERT_EQ(chmod(target.c_str(), c.mode), 0);
    // Only root can give a file to another user. Run as user 1000, this skips all three rows; run
    // as root, it skips none.
    if (c.uid != geteuid() && geteuid() != 0) continue;  // cannot make another user's file
    ASSERT_EQ(chown(target.c_str(), c.uid, c.gid), 0);
    RunResult r = cmd({"download_internal_file", "2", target});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(target), "new content\n");
    struct stat st;
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask 07777 keeps the permission, set-id and sticky bits and drops the file type.
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
    EXPECT_EQ(dir_.entries(), std::vector<std::string>{"internal.cfg"});
  }
}

// An ordinary user in a directory open to everyone may not replace a file they may not
// write; their own file is replaced as usual.
TEST_F(LidarctlTransfer, OrdinaryUserCannotReplaceAFileTheyMayNotWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set up another user's files";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/setpriv";
  fake_.set_download("download_cal_file 1", Download("from the lidar\n"));
  // With write permission on the directory, any user could replace a file by renaming another over
  // it, whatever the file's own mode. This makes sure that the refusal comes from lidarctl
  // respecting the file's permissions, not from the directory.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  const std::string foreign = dir_.file("root.yaml"), own = dir_.file("own.yaml");
  write_file(foreign, "root's file\n");
  ASSERT_EQ(chmod(foreign.c_str(), 0644), 0);
  write_file(own, "nobody's file\n");
  ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(own.c_str(), 0600), 0);
  // The leak check of a sanitizer build cannot attach to itself as an ordinary user.
  const char* asan = getenv("ASAN_OPTIONS");
  // Added behind options that are already set instead of replacing them, so the other sanitizer
  // settings stay in force.
  const std::string asan_options =
      "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":detect_leaks=0";
  // setpriv switches user and group and drops the supplementary groups, so no rights of root's
  // groups remain; env then sets the sanitizer options and starts lidarctl. The fake keeps running
  // in the test process as root.
  auto as_nobody = [&](const std::string& target) {
    return lidarctl_test::run_program(
        "/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env",
                             asan_options, LIDARCTL_PATH,
                             "127.0.0.1:" + std::to_string(fake_.port()), "download_cal_file",
                             "1", target});
  };

  size_t before = fake_.commands().size();
  RunResult r = as_nobody(foreign);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Error: cannot open " + foreign + "\n");
  // The refusal comes after the server information but before the download request.
  EXPECT_TRUE(sent_since(before).empty());
  EXPECT_EQ(read_file(foreign), "root's file\n");

  r = as_nobody(own);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(own), "from the lidar\n");
  struct stat st;
  ASSERT_EQ(stat(own.c_str(), &st), 0);
  // The replaced file still belongs to the ordinary user and keeps its private mode.
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"own.yaml", "root.yaml"}));
}

// These commands use the download exchange but write the payload to standard output, followed by
// one line feed and with no success message mixed in.
TEST_F(LidarctlTransfer, StreamedPrint) {
  fake_.set_download("get_log", Download("line 1\nline 2"));
  fake_.set_download("get_log 100", Download("last 100"));
  // The payload is binary and begins with a zero byte, so it must be written by length; treated as
  // a C string it would print nothing.
  fake_.set_download("ptp_diag trace 1 2", Download(pattern(3 * 1048576)));
  RunResult r = cmd({"get_log"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "line 1\nline 2\n");
  r = cmd({"get_log", "100"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "last 100\n");
  r = cmd({"ptp_diag", "trace", "1", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == pattern(3 * 1048576) + "\n");
}

TEST_F(LidarctlTransfer, Uploads) {
  const std::string file = dir_.file("cal.yaml");
  write_file(file, pattern(70000));
  fake_.set_upload("upload_cal_file 3", Upload::Ack::kExact);
  RunResult r = cmd({"upload_cal_file", "3", file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Upload success!\n"), std::string::npos);
  // The size is asserted first because the checks below index the first upload.
  ASSERT_EQ(fake_.uploads().size(), 1u);
  EXPECT_TRUE(fake_.uploads()[0].data == pattern(70000));
  // The digest travels as hexadecimal text together with its closing zero byte, which is part of
  // what the lidar receives.
  EXPECT_EQ(fake_.uploads()[0].digest, quortest::kit_md5_hex(pattern(70000)) + std::string(1, '\0'));

  // With this acknowledgement the upload must be reported as failed, although the file was
  // readable: -8, seen as status 248.
  fake_.set_upload("upload_cal_file 4", Upload::Ack::kOneShort);
  r = cmd({"upload_cal_file", "4", file});
  EXPECT_EQ(r.status, 248);
  EXPECT_NE(r.err.find("Upload failed! ret=-8\n"), std::string::npos) << r.err;

  r = cmd({"upload_cal_file"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Error: please set file path\n");
}

// The check reads four keys and refuses the upload when one holds a bad value; a file that passes
// is sent byte for byte.
TEST_F(LidarctlTransfer, ParameterFileCheckBeforeAnInternalUpload) {
  fake_.set_upload("upload_internal_file PCS_ENV", Upload::Ack::kExact);
  const char* notice = "before upload_internal_file PCS_ENV, need to verify parameters\n";
  struct Case {
    std::string content;
    std::string err;  // empty: accepted and uploaded
  };
  const Case cases[] = {
      {"UDP_PORT_DATA = 70000\n", "invalid data port number :70000\n"},
      {"UDP_PORT_MESSAGE=65536\n", "invalid message port number :65536\n"},
      {"UDP_PORT_STATUS=-1\n", "invalid status port number :-1\n"},
      {"UDP_PORT_DATA=65535\nUDP_PORT_STATUS=0\n", ""},
      {"UDP_PORT_DATA=abc\n", ""},
      {"UDP_IP = eth0\n", ""},
      {"UDP_IP=192.168.1.5\n", ""},
      {"UDP_IP=eth1\n", "invalid ip address eth1\n"},
      {"UDP_IP=0.0.0.0\n", "invalid ip address 0.0.0.0\n"},
      {"UDP_IP=\n", "invalid ip address \n"},
      {"# UDP_IP=1.1.1.1\nUDP_IP=1.1.1.1=2\na=b=c\n", ""},
      {"UDP_IP=1.2.3.4\nUDP_IP=eth1\n", ""},
      {"UDP_IP=eth1\nUDP_IP=1.2.3.4\n", "invalid ip address eth1\n"},
      {"\t UDP_PORT_DATA\t=\t70000 \r\n", "invalid data port number :70000\n"},
      {"udp_port_data=70000\n", ""},
      {"UDP_IP=10.0.0.1\nUDP_PORT_STATUS=99999", "invalid status port number :99999\n"},
  };
  const std::string file = dir_.file("env.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(file, c.content);
    // Uploads add up over the rows, so an accepted row must add exactly one and a refused row
    // none.
    size_t uploads = fake_.uploads().size();
    RunResult r = cmd({"upload_internal_file", "PCS_ENV", file});
    // The notice opens the output whether the file is then accepted or refused.
    EXPECT_EQ(r.out.rfind(notice, 0), 0u) << r.out;
    if (c.err.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      ASSERT_EQ(fake_.uploads().size(), uploads + 1);
      EXPECT_EQ(fake_.uploads().back().data, c.content);
    } else {
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(fake_.uploads().size(), uploads);
    }
  }

  // Only the internal upload is checked.
  write_file(file, "UDP_PORT_DATA=70000\n");
  fake_.set_upload("upload_cal_file PCS_ENV", Upload::Ack::kExact);
  RunResult r = cmd({"upload_cal_file", "PCS_ENV", file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("need to verify"), std::string::npos);

  // A file that cannot be read passes the check (each key says so) and fails to upload.
  const std::string missing = dir_.file("missing.txt");
  r = cmd({"upload_internal_file", "PCS_ENV", missing});
  EXPECT_EQ(r.status, 255);
  // The message comes four times, once for each of the three port keys and once for UDP_IP, since
  // the file is opened again for each key. After that the upload itself fails with -1.
  const std::string cannot = "Error: cannot open file " + missing + "\n";
  EXPECT_EQ(r.err.rfind(cannot + cannot + cannot + cannot, 0), 0u) << r.err;
  EXPECT_NE(r.err.find("Upload failed! ret=-1\n"), std::string::npos) << r.err;
}
