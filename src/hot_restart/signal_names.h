// The names of the signals that can end a process, as Node.js gives them
// ('SIGHUP'), by this architecture's numbers.
#pragma once

#include <string>

namespace inplace {

// "SIGTERM"; a real-time signal as "SIGRTMIN+<n>"; any other as "SIG<number>".
std::string signal_name(int sig);

}  // namespace inplace
