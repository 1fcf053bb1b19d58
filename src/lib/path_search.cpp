/*
 * Tells whether an exec could find its file, by testing for existence alone and not for permission
 * to run it.
 */
#include "lib/path_search.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "sys/libc.h"

namespace inplace {

bool could_run(const char* file) {
  if (*file == '\0') return false;
  if (std::strchr(file, '/') != nullptr) return sys::path_exists(file);
  const char* path = std::getenv("PATH");
  // The leading colon makes an empty first entry, so an unset PATH tries ./file, then /bin/file,
  // then /usr/bin/file.
  std::string_view dirs = path != nullptr ? path : ":/bin:/usr/bin";
  std::string candidate;
  for (;;) {
    const std::size_t end = dirs.find(':');
    const std::string_view dir = dirs.substr(0, end);
    // An empty entry is the current directory.
    candidate.assign(dir.empty() ? std::string_view(".") : dir);
    candidate += '/';
    candidate += file;
    if (sys::path_exists(candidate.c_str())) return true;
    if (end == std::string_view::npos) return false;
    dirs.remove_prefix(end + 1);
  }
}

}  // namespace inplace
