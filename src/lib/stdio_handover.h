// Standard input, output and error as the next program must find them.
//
// Node.js marks 0, 1 and 2 close-on-exec at start-up and switches the ones
// it uses to non-blocking mode (a flag shared with the parent shell), and
// undoes that only on a normal exit. Before exec both are cleared; if the
// exec fails, what was changed is put back exactly as it was.
#pragma once

#include <array>

namespace inplace {

class StdioHandover {
 public:
  // Reads each open descriptor's flags once and writes only those that must
  // change.
  StdioHandover() noexcept;
  StdioHandover(const StdioHandover&) = delete;
  StdioHandover& operator=(const StdioHandover&) = delete;
  // Restores only what was written.
  ~StdioHandover();

 private:
  struct Saved {
    int descriptor_flags = -1;  // -1: not changed
    int status_flags = -1;      // -1: not changed
  };
  std::array<Saved, 3> saved_{};
};

}  // namespace inplace
