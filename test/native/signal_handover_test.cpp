// Signals a host left ignored or blocked, which Node.js never does at
// start-up but another host or a native library may: the new program finds
// none of them, and a failed exec puts every one back.
#include <gmock/gmock.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "addon_fixture.h"

namespace {

using fake::text_of;

// Ignores SIGHUP and SIGUSR2 (SIGPIPE too, as Node.js does) and blocks
// SIGUSR1 in the calling thread; undone when it goes.
class HostSignals {
 public:
  HostSignals() {
    for (int sig : kIgnored) old_[sig] = std::signal(sig, SIG_IGN);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &mask_);
  }
  ~HostSignals() {
    pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    for (int sig : kIgnored) std::signal(sig, old_[sig]);
  }
  HostSignals(const HostSignals&) = delete;
  HostSignals& operator=(const HostSignals&) = delete;

  static bool ignored(int sig) {
    struct sigaction action{};
    sigaction(sig, nullptr, &action);
    return action.sa_handler == SIG_IGN;
  }
  static bool blocked(int sig) {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, sig) == 1;
  }

  static constexpr int kIgnored[] = {SIGHUP, SIGUSR2, SIGPIPE};

 private:
  sighandler_t old_[NSIG] = {};
  sigset_t mask_;
};

class SignalTest : public AddonTest {
 protected:
  void execvp(const std::string& file, const std::string& script) {
    load();
    host_.call(exported("execvp"),
               {host_.string(file), host_.array({host_.string("sh"), host_.string("-c"), host_.string(script)})});
  }
};

TEST_F(SignalTest, TheNewProgramHasNoSignalIgnoredOrBlocked) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    HostSignals host_signals;
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    execvp("/bin/sh", "grep -E '^Sig(Blk|Ign):' /proc/self/status");
    _exit(127);
  }
  close(out[1]);
  std::string output;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(SignalTest, AFailedExecPutsBackEverySignalAndTheMask) {
  // A file that exists but cannot be run: every signal is looked at first.
  char plain[] = "/tmp/inplace-native-XXXXXX";
  const int fd = mkstemp(plain);
  ASSERT_NE(fd, -1);
  close(fd);
  HostSignals host_signals;
  for (const char* file : {"/nonexistent-inplace-native/x", static_cast<const char*>(plain)}) {
    execvp(file, "exit 0");
    EXPECT_THAT(text_of(thrown(), "message"), ::testing::StartsWith("execvp failed with code E")) << file;
    for (int sig : HostSignals::kIgnored) EXPECT_TRUE(HostSignals::ignored(sig)) << file << " signal " << sig;
    EXPECT_FALSE(HostSignals::ignored(SIGINT)) << file;
    EXPECT_TRUE(HostSignals::blocked(SIGUSR1)) << file;
  }
  unlink(plain);
}

}  // namespace
