// Crash-signal hook: every case runs in a death-test child.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "log.h"

using quorvane::QuorLog;

namespace {

void say(const char* text) {
  ssize_t r = write(2, text, strlen(text));
  (void)r;
}

void prior_fpe_handler(int) { say("prior handler ran\n"); }

void prior_fpe_siginfo_handler(int sig, siginfo_t* info, void*) {
  say(info && info->si_signo == sig ? "prior siginfo handler ran\n" : "bad siginfo\n");
}

void install_prior(int sig, void (*handler)(int)) {
  struct sigaction act;
  memset(&act, 0, sizeof act);
  act.sa_handler = handler;
  sigemptyset(&act.sa_mask);
  sigaction(sig, &act, nullptr);
}

// Both handler lines on stderr, where the death test looks.
void setup_to_stderr() {
  QuorLog::get_instance().set_logs(2, 2, nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, false);
  QuorLog::setup_sig_handler();
}

// An integer division by zero done by the processor, out of the compiler's sight.
int divide_by_zero() {
  int a = 1, b = 0;
  asm volatile("cltd\n\tidivl %[d]" : "+a"(a) : [d] "r"(b) : "edx");
  return a;
}

// A store to a page without access rights.
void write_to_protected_page() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) _exit(3);
  *static_cast<volatile int*>(page) = 1;
}

class CrashDeathTest : public ::testing::Test {
 protected:
  // No handler before ours unless a test installs one (sanitizers bring their own).
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    signal(SIGSEGV, SIG_DFL);
    signal(SIGBUS, SIG_DFL);
    signal(SIGFPE, SIG_DFL);
  }
};

TEST_F(CrashDeathTest, SetupLogsReady) {
  EXPECT_EXIT(
      {
        setup_to_stderr();
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "\\[ INFO\\] [0-9]+ log\\.cpp:[0-9]+ setup_sig_handler ready\n");
}

TEST_F(CrashDeathTest, SegvLogsAndAborts) {
  const std::string got = "\\[ERROR\\] [0-9]+ log\\.cpp:[0-9]+ pid=[0-9]+: got signal 11\n";
  EXPECT_EXIT(
      {
        setup_to_stderr();
        write_to_protected_page();
      },
      ::testing::KilledBySignal(SIGABRT), got);
  EXPECT_EXIT(
      {
        setup_to_stderr();
        raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGABRT), got);
}

// The line names the process that got the signal, also in a child forked after setup.
TEST(CrashSignal, LineCarriesPidOfFaultingProcess) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  struct sigaction saved[3];
  sigaction(SIGSEGV, nullptr, &saved[0]);
  sigaction(SIGBUS, nullptr, &saved[1]);
  sigaction(SIGFPE, nullptr, &saved[2]);
  signal(SIGSEGV, SIG_DFL);
  setup_to_stderr();
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 2);
    raise(SIGSEGV);
    _exit(0);
  }
  close(pipefd[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
  close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
  EXPECT_NE(text.find(" pid=" + std::to_string(pid) + ": got signal 11\n"), std::string::npos)
      << text;
  // Leave the parent as it was.
  sigaction(SIGSEGV, &saved[0], nullptr);
  sigaction(SIGBUS, &saved[1], nullptr);
  sigaction(SIGFPE, &saved[2], nullptr);
  QuorLog::get_instance().set_logs(1, 2, nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, false);
}

TEST_F(CrashDeathTest, FpeWithoutPriorHandlerAborts) {
  EXPECT_EXIT(
      {
        setup_to_stderr();
        raise(SIGFPE);
      },
      ::testing::KilledBySignal(SIGABRT), "got signal 8\n");
  EXPECT_EXIT(
      {
        setup_to_stderr();
        raise(SIGBUS);
      },
      ::testing::KilledBySignal(SIGABRT), "got signal 7\n");
}

TEST_F(CrashDeathTest, RaisedFpeChainsToPriorHandlerAndReturns) {
  EXPECT_EXIT(
      {
        install_prior(SIGFPE, prior_fpe_handler);
        setup_to_stderr();
        raise(SIGFPE);
        say("back in main\n");
        _exit(0);
      },
      ::testing::ExitedWithCode(0),
      "pid=[0-9]+: got signal 8\nprior handler ran\n.*\\[ INFO\\] [0-9]+ log\\.cpp:[0-9]+ done "
      "signal 8\nback in main\n");
  EXPECT_EXIT(
      {
        struct sigaction act;
        memset(&act, 0, sizeof act);
        act.sa_sigaction = prior_fpe_siginfo_handler;
        act.sa_flags = SA_SIGINFO;
        sigemptyset(&act.sa_mask);
        sigaction(SIGFPE, &act, nullptr);
        setup_to_stderr();
        setup_to_stderr();  // a second installation must not chain to itself
        raise(SIGFPE);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "got signal 8\nprior siginfo handler ran\n.*done signal 8\n");
}

// A real fault comes back when the handler returns; after the prior handler the process
// must end with the signal instead of looping.
TEST_F(CrashDeathTest, GenuineFpeEndsAfterChaining) {
  EXPECT_EXIT(
      {
        install_prior(SIGFPE, prior_fpe_handler);
        setup_to_stderr();
        divide_by_zero();
        say("not reached\n");
        _exit(0);
      },
      ::testing::KilledBySignal(SIGFPE), "got signal 8\nprior handler ran\n.*done signal 8\n$");
}

TEST_F(CrashDeathTest, ThresholdSilencesHandlerLines) {
  EXPECT_EXIT(
      {
        install_prior(SIGFPE, prior_fpe_handler);
        setup_to_stderr();
        quor_log_level_g = 1;
        raise(SIGFPE);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "^[^\n]*setup_sig_handler ready\nprior handler ran\n$");
}

}  // namespace
