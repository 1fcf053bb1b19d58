// Whether execvp could find something to run.
#pragma once

namespace inplace {

// True when `file` exists at the path given or, for a name without a slash,
// in a directory of PATH (the current one, /bin and /usr/bin when PATH is
// unset, which covers every C library's default). A quick look, for work
// worth doing only when an exec may succeed: the exec itself decides.
bool could_run(const char* file);

}  // namespace inplace
