/*
 * Checks the errno table from three sides: the names against the constants of <errno.h>, the
 * joined text, and the values capture_errno lets through. The list of names is built by a macro
 * from the constants themselves, so a number and its expected name cannot drift apart. Each test
 * loops over a table of pairs and prints the raw code on a mismatch, which points to the failing
 * row.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "sys/errno_text.h"

namespace {

using inplace::sys::capture_errno;
using inplace::sys::errno_name;
using inplace::sys::errno_text;

// The first use of name expands to the constant's number, while #name keeps the spelling, because
// an operand of # is not expanded first: ROW(EPERM) gives {1, "EPERM"}. Wrapping ROW in another
// macro that passes its argument on would turn the number into the text instead.
#define ROW(name) {name, #name}
// Every code with a row, by the name <errno.h> gives it: a shifted or
// misnamed row shows up here.
const std::pair<int, const char*> kHeaderNames[] = {
    ROW(EPERM),
    ROW(ENOENT),
    ROW(ESRCH),
    ROW(EINTR),
    ROW(EIO),
    ROW(ENXIO),
    ROW(E2BIG),
    ROW(ENOEXEC),
    ROW(EBADF),
    ROW(ECHILD),
    ROW(EAGAIN),
    ROW(ENOMEM),
    ROW(EACCES),
    ROW(EFAULT),
    ROW(ENOTBLK),
    ROW(EBUSY),
    ROW(EEXIST),
    ROW(EXDEV),
    ROW(ENODEV),
    ROW(ENOTDIR),
    ROW(EISDIR),
    ROW(EINVAL),
    ROW(ENFILE),
    ROW(EMFILE),
    ROW(ENOTTY),
    ROW(ETXTBSY),
    ROW(EFBIG),
    ROW(ENOSPC),
    ROW(ESPIPE),
    ROW(EROFS),
    ROW(EMLINK),
    ROW(EPIPE),
    ROW(EDOM),
    ROW(ERANGE),
    ROW(EDEADLK),
    ROW(ENAMETOOLONG),
    ROW(ENOLCK),
    ROW(ENOSYS),
    ROW(ENOTEMPTY),
    ROW(ELOOP),
    ROW(ENOMSG),
    ROW(EIDRM),
    ROW(ECHRNG),
    ROW(EL2NSYNC),
    ROW(EL3HLT),
    ROW(EL3RST),
    ROW(ELNRNG),
    ROW(EUNATCH),
    ROW(ENOCSI),
    ROW(EL2HLT),
    ROW(EBADE),
    ROW(EBADR),
    ROW(EXFULL),
    ROW(ENOANO),
    ROW(EBADRQC),
    ROW(EBADSLT),
    ROW(EBFONT),
    ROW(ENOSTR),
    ROW(ENODATA),
    ROW(ETIME),
    ROW(ENOSR),
    ROW(ENONET),
    ROW(ENOPKG),
    ROW(EREMOTE),
    ROW(ENOLINK),
    ROW(EADV),
    ROW(ESRMNT),
    ROW(ECOMM),
    ROW(EPROTO),
    ROW(EMULTIHOP),
    ROW(EDOTDOT),
    ROW(EBADMSG),
    ROW(EOVERFLOW),
    ROW(ENOTUNIQ),
    ROW(EBADFD),
    ROW(EREMCHG),
    ROW(ELIBACC),
    ROW(ELIBBAD),
    ROW(ELIBSCN),
    ROW(ELIBMAX),
    ROW(ELIBEXEC),
    ROW(EILSEQ),
    ROW(ERESTART),
    ROW(ESTRPIPE),
    ROW(EUSERS),
    ROW(ENOTSOCK),
    ROW(EDESTADDRREQ),
    ROW(EMSGSIZE),
    ROW(EPROTOTYPE),
    ROW(ENOPROTOOPT),
    ROW(EPROTONOSUPPORT),
    ROW(ESOCKTNOSUPPORT),
    ROW(EOPNOTSUPP),
    ROW(EPFNOSUPPORT),
    ROW(EAFNOSUPPORT),
    ROW(EADDRINUSE),
    ROW(EADDRNOTAVAIL),
    ROW(ENETDOWN),
    ROW(ENETUNREACH),
    ROW(ENETRESET),
    ROW(ECONNABORTED),
    ROW(ECONNRESET),
    ROW(ENOBUFS),
    ROW(EISCONN),
    ROW(ENOTCONN),
    ROW(ESHUTDOWN),
    ROW(ETOOMANYREFS),
    ROW(ETIMEDOUT),
    ROW(ECONNREFUSED),
    ROW(EHOSTDOWN),
    ROW(EHOSTUNREACH),
    ROW(EALREADY),
    ROW(EINPROGRESS),
    ROW(ESTALE),
    ROW(EUCLEAN),
    ROW(ENOTNAM),
    ROW(ENAVAIL),
    ROW(EISNAM),
    ROW(EREMOTEIO),
    ROW(EDQUOT),
    ROW(ENOMEDIUM),
    ROW(EMEDIUMTYPE),
    ROW(ECANCELED),
    ROW(ENOKEY),
    ROW(EKEYEXPIRED),
    ROW(EKEYREVOKED),
    ROW(EKEYREJECTED),
    ROW(EOWNERDEAD),
    ROW(ENOTRECOVERABLE),
    ROW(ERFKILL),
    ROW(EHWPOISON),
};
#undef ROW

TEST(ErrnoText, EveryRowIsNamedAsTheCHeadersNameItsNumber) {
  // The table's 134 rows less row 0 and the empty rows 41 and 58 leave 131. Without this count, a
  // name missing from the list would go unnoticed, as the loop checks only what is listed.
  EXPECT_EQ(std::size(kHeaderNames), 131U);
  for (const auto& [code, name] : kHeaderNames) EXPECT_EQ(errno_name(code), name) << code;
}

// Besides ordinary codes, the cases take in the last row, 133, and the ways to reach row 0: 0
// itself, the two empty rows, and the first number past each end, -1 and 134.
TEST(ErrnoText, TextIsNameColonBlankDescription) {
  const std::pair<int, const char*> cases[] = {
      {9, "EBADF: Bad file number"},
      {2, "ENOENT: No such file or directory"},
      {11, "EAGAIN: Try again"},
      {103, "ECONNABORTED: Software caused connection abort"},
      {133, "EHWPOISON: Memory page has hardware error"},
      {25, "ENOTTY: Not a typewriter"},
      {0, "UnknownErrno: Unknown errno"},
      {41, "UnknownErrno: Unknown errno"},
      {58, "UnknownErrno: Unknown errno"},
      {-1, "UnknownErrno: Unknown errno"},
      {134, "UnknownErrno: Unknown errno"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(errno_text(code), text) << code;
}

TEST(ErrnoText, CaptureKeepsOnlyCodesWithARow) {
  const std::pair<int, int> cases[] = {{1, 1},   {40, 40}, {41, 0}, {42, 42}, {58, 0},    {133, 133},
                                       {134, 0}, {0, 0},   {-1, 0}, {-9, 0},  {100000, 0}};
  for (const auto& [raw, captured] : cases) {
    // Set right before the call, since library calls in between, such as those that print a failed
    // check, may change errno.
    errno = raw;
    EXPECT_EQ(capture_errno(), captured) << raw;
  }
}

}  // namespace
