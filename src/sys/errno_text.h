// The text of a system error: its symbolic name and a fixed description.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace inplace::sys {

// 0 (UnknownErrno) or a Linux x86-64 error number 1 to 133 but 41 and 58.
using Errno = std::int32_t;

// Maps a raw errno value to an Errno: values without a row become 0.
Errno to_errno(int value) noexcept;

// Reads errno; call it right after the failing call, with nothing between.
Errno capture_errno() noexcept;

std::string_view errno_name(Errno code) noexcept;
std::string_view errno_description(Errno code) noexcept;

// "EBADF: Bad file number"
std::string errno_text(Errno code);

}  // namespace inplace::sys
