#include "lib/signal_handover.h"

#include "sys/signals.h"

namespace inplace {

namespace {

extern "C" void ignore_signal(int /*sig*/) {}

}  // namespace

SignalHandover::SignalHandover() noexcept {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) take_over(sig);
  }
  sigset_t none;
  sigemptyset(&none);
  mask_ = sys::replace_mask(none);
  mask_changed_ = sigisemptyset(&mask_) == 0;
}

void SignalHandover::take_over(int sig) noexcept {
  auto action = sys::get_action(sig);
  if (!action || action->sa_handler != SIG_IGN || (action->sa_flags & SA_SIGINFO) != 0) return;
  struct sigaction quiet{};
  quiet.sa_handler = &ignore_signal;
  sigemptyset(&quiet.sa_mask);
  quiet.sa_flags = SA_RESTART;
  // An ignored SIGCHLD also reaps children as they end; the handler keeps that.
  if (sig == SIGCHLD) quiet.sa_flags |= SA_NOCLDWAIT | (action->sa_flags & SA_NOCLDSTOP);
  if (sys::set_action(sig, quiet)) saved_[count_++] = Saved{sig, *action};
}

SignalHandover::~SignalHandover() {
  if (mask_changed_) (void)sys::replace_mask(mask_);
  // Best effort, as for the standard streams: nothing better can be done.
  for (std::size_t i = 0; i < count_; ++i) (void)sys::set_action(saved_[i].sig, saved_[i].action);
}

}  // namespace inplace
