// Signals as the next program must find them, as spawn leaves them: every
// signal at its default disposition, none blocked.
//
// An ignored signal stays ignored across exec, and Node.js ignores SIGPIPE
// and SIGXFSZ; a caught one is reset to its default. So each ignored signal
// gets a handler that does nothing: until the exec it acts as "ignore" (a
// write to a closed pipe still fails with EPIPE, on any thread), and after
// the exec the signal is at its default. If the exec fails, what was
// changed is put back exactly as it was.
#pragma once

#include <csignal>
#include <cstddef>

namespace inplace {

class SignalHandover {
 public:
  // Looks at every signal: some sixty system calls.
  SignalHandover() noexcept;
  SignalHandover(const SignalHandover&) = delete;
  SignalHandover& operator=(const SignalHandover&) = delete;
  ~SignalHandover();

 private:
  void take_over(int sig) noexcept;

  struct Saved {
    int sig;
    struct sigaction action;
  };
  // Signals are numbered 1 to NSIG - 1.
  Saved saved_[NSIG];
  std::size_t count_ = 0;
  sigset_t mask_;
  bool mask_changed_ = false;
};

}  // namespace inplace
