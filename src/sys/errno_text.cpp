/*
 * Turns raw errno values into codes that have a row in one fixed table, and codes into their name
 * and description. to_errno is the single gate: capture_errno and both lookups pass their number
 * through it, so a value outside the table or on an empty row ends at row 0. errno_text joins the
 * results of the two lookups. The table is constant and nothing here keeps state between calls;
 * the one outside input is the calling thread's errno.
 */
#include "sys/errno_text.h"

#include <array>
#include <cerrno>

namespace inplace::sys {

namespace {

// Both views point at string literals, so what errno_name and errno_description hand out stays
// valid for the life of the program. A row left as {} has two empty views, and the empty name is
// the mark by which to_errno knows an unused number.
struct ErrnoRow {
  std::string_view name;
  std::string_view description;
};

// Indexed by code. 41 and 58 are unused on Linux and have no row.
constexpr std::array<ErrnoRow, 134> kErrnoRows = {{
    {"UnknownErrno", "Unknown errno"},
    {"EPERM", "Operation not permitted"},
    {"ENOENT", "No such file or directory"},
    {"ESRCH", "No such process"},
    {"EINTR", "Interrupted system call"},
    {"EIO", "I/O error"},
    {"ENXIO", "No such device or address"},
    {"E2BIG", "Argument list too long"},
    {"ENOEXEC", "Exec format error"},
    {"EBADF", "Bad file number"},
    {"ECHILD", "No child processes"},
    {"EAGAIN", "Try again"},
    {"ENOMEM", "Out of memory"},
    {"EACCES", "Permission denied"},
    {"EFAULT", "Bad address"},
    {"ENOTBLK", "Block device required"},
    {"EBUSY", "Device or resource busy"},
    {"EEXIST", "File exists"},
    {"EXDEV", "Cross-device link"},
    {"ENODEV", "No such device"},
    {"ENOTDIR", "Not a directory"},
    {"EISDIR", "Is a directory"},
    {"EINVAL", "Invalid argument"},
    {"ENFILE", "File table overflow"},
    {"EMFILE", "Too many open files"},
    {"ENOTTY", "Not a typewriter"},
    {"ETXTBSY", "Text file busy"},
    {"EFBIG", "File too large"},
    {"ENOSPC", "No space left on device"},
    {"ESPIPE", "Illegal seek"},
    {"EROFS", "Read-only file system"},
    {"EMLINK", "Too many links"},
    {"EPIPE", "Broken pipe"},
    {"EDOM", "Math argument out of domain of func"},
    {"ERANGE", "Math result not representable"},
    {"EDEADLK", "Resource deadlock would occur"},
    {"ENAMETOOLONG", "File name too long"},
    {"ENOLCK", "No record locks available"},
    {"ENOSYS", "Function not implemented"},
    {"ENOTEMPTY", "Directory not empty"},
    {"ELOOP", "Too many symbolic links encountered"},
    {},  // 41
    {"ENOMSG", "No message of desired type"},
    {"EIDRM", "Identifier removed"},
    {"ECHRNG", "Channel number out of range"},
    {"EL2NSYNC", "Level 2 not synchronized"},
    {"EL3HLT", "Level 3 halted"},
    {"EL3RST", "Level 3 reset"},
    {"ELNRNG", "Link number out of range"},
    {"EUNATCH", "Protocol driver not attached"},
    {"ENOCSI", "No CSI structure available"},
    {"EL2HLT", "Level 2 halted"},
    {"EBADE", "Invalid exchange"},
    {"EBADR", "Invalid request descriptor"},
    {"EXFULL", "Exchange full"},
    {"ENOANO", "No anode"},
    {"EBADRQC", "Invalid request code"},
    {"EBADSLT", "Invalid slot"},
    {},  // 58
    {"EBFONT", "Bad font file format"},
    {"ENOSTR", "Device not a stream"},
    {"ENODATA", "No data available"},
    {"ETIME", "Timer expired"},
    {"ENOSR", "Out of streams resources"},
    {"ENONET", "Machine is not on the network"},
    {"ENOPKG", "Package not installed"},
    {"EREMOTE", "Object is remote"},
    {"ENOLINK", "Link has been severed"},
    {"EADV", "Advertise error"},
    {"ESRMNT", "Srmount error"},
    {"ECOMM", "Communication error on send"},
    {"EPROTO", "Protocol error"},
    {"EMULTIHOP", "Multihop attempted"},
    {"EDOTDOT", "RFS specific error"},
    {"EBADMSG", "Not a data message"},
    {"EOVERFLOW", "Value too large for defined data type"},
    {"ENOTUNIQ", "Name not unique on network"},
    {"EBADFD", "File descriptor in bad state"},
    {"EREMCHG", "Remote address changed"},
    {"ELIBACC", "Can not access a needed shared library"},
    {"ELIBBAD", "Accessing a corrupted shared library"},
    {"ELIBSCN", ".lib section in a.out corrupted"},
    {"ELIBMAX", "Attempting to link in too many shared libraries"},
    {"ELIBEXEC", "Cannot exec a shared library directly"},
    {"EILSEQ", "Illegal byte sequence"},
    {"ERESTART", "Interrupted system call should be restarted"},
    {"ESTRPIPE", "Streams pipe error"},
    {"EUSERS", "Too many users"},
    {"ENOTSOCK", "Socket operation on non-socket"},
    {"EDESTADDRREQ", "Destination address required"},
    {"EMSGSIZE", "Message too long"},
    {"EPROTOTYPE", "Protocol wrong type for socket"},
    {"ENOPROTOOPT", "Protocol not available"},
    {"EPROTONOSUPPORT", "Protocol not supported"},
    {"ESOCKTNOSUPPORT", "Socket type not supported"},
    {"EOPNOTSUPP", "Operation not supported on transport endpoint"},
    {"EPFNOSUPPORT", "Protocol family not supported"},
    {"EAFNOSUPPORT", "Address family not supported by protocol"},
    {"EADDRINUSE", "Address already in use"},
    {"EADDRNOTAVAIL", "Cannot assign requested address"},
    {"ENETDOWN", "Network is down"},
    {"ENETUNREACH", "Network is unreachable"},
    {"ENETRESET", "Network dropped connection because of reset"},
    {"ECONNABORTED", "Software caused connection abort"},
    {"ECONNRESET", "Connection reset by peer"},
    {"ENOBUFS", "No buffer space available"},
    {"EISCONN", "Transport endpoint is already connected"},
    {"ENOTCONN", "Transport endpoint is not connected"},
    {"ESHUTDOWN", "Cannot send after transport endpoint shutdown"},
    {"ETOOMANYREFS", "Too many references: cannot splice"},
    {"ETIMEDOUT", "Connection timed out"},
    {"ECONNREFUSED", "Connection refused"},
    {"EHOSTDOWN", "Host is down"},
    {"EHOSTUNREACH", "No route to host"},
    {"EALREADY", "Operation already in progress"},
    {"EINPROGRESS", "Operation now in progress"},
    {"ESTALE", "Stale file handle"},
    {"EUCLEAN", "Structure needs cleaning"},
    {"ENOTNAM", "Not a XENIX named type file"},
    {"ENAVAIL", "No XENIX semaphores available"},
    {"EISNAM", "Is a named type file"},
    {"EREMOTEIO", "Remote I/O error"},
    {"EDQUOT", "Quota exceeded"},
    {"ENOMEDIUM", "No medium found"},
    {"EMEDIUMTYPE", "Wrong medium type"},
    {"ECANCELED", "Operation canceled"},
    {"ENOKEY", "Required key not available"},
    {"EKEYEXPIRED", "Key has expired"},
    {"EKEYREVOKED", "Key has been revoked"},
    {"EKEYREJECTED", "Key was rejected by service"},
    {"EOWNERDEAD", "Owner died"},
    {"ENOTRECOVERABLE", "State not recoverable"},
    {"ERFKILL", "Operation not possible due to RF-kill"},
    {"EHWPOISON", "Memory page has hardware error"},
}};

}  // namespace

// The order of the tests matters: both range tests must come before the row is read, since a
// negative or too large value would index outside the array. For example, 133 passes and is
// returned, 134 equals the array's size and gives 0, and 41 is in range but its row has no name,
// so it gives 0 as well.
Errno to_errno(int value) noexcept {
  if (value < 1 || value >= static_cast<int>(kErrnoRows.size()) || kErrnoRows[value].name.empty()) return 0;
  return value;
}

// An errno of 0 and one without a row both come back as 0, so the result tells of a failure only
// after a call that is known to have failed.
Errno capture_errno() noexcept { return to_errno(errno); }

// Errno is a plain integer type, so a caller can pass a number that never went through to_errno.
// Mapping it here keeps the index in range: -1 gives "UnknownErrno".
std::string_view errno_name(Errno code) noexcept { return kErrnoRows[to_errno(code)].name; }

// Uses the same mapping as errno_name, so for one code the two answers come from the same row; 58
// gives "Unknown errno" rather than an empty text.
std::string_view errno_description(Errno code) noexcept { return kErrnoRows[to_errno(code)].description; }

// The name is copied into a string that then grows, so the result owns its text. For 2 it is
// "ENOENT", then "ENOENT: ", then "ENOENT: No such file or directory". The addon's execvp puts
// this text into the message of its error, so a change of format here changes what JavaScript
// sees.
std::string errno_text(Errno code) {
  std::string text(errno_name(code));
  text += ": ";
  text += errno_description(code);
  return text;
}

}  // namespace inplace::sys
