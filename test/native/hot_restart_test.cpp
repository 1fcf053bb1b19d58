// inplace_hot_restart.node's operations on the fake host, for the host
// failures real runtimes cannot produce: its exports, a result of reap that
// the host fails to make, which must leave the child to the next call, and
// descriptors received that the host fails to return, which must be closed.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "addon_fixture.h"

namespace {

using fake::text_of;
using ::testing::_;
using ::testing::AnyNumber;
using ::testing::DoDefault;
using ::testing::InSequence;
using ::testing::Return;
using ::testing::StrEq;

// The environment passes for one load: the addon must create and attach its functions pairwise, in
// list order.
TEST_F(AddonTest, ExportsItsFiveOperationsInOrderAndNothingElse) {
  {
    // Until this block closes, each expectation must be met after the one before it. A function
    // created early, or attached before the previous one is, fails the test.
    InSequence order;
    for (const std::string name : {"closeOnExec", "reap", "socketPair", "sendDescriptors", "receiveDescriptors"}) {
      // With no Times or action given, this means exactly one call. The length must equal the
      // name's own, and the fifth argument, the callback's data pointer, must be null.
      EXPECT_CALL(host_, create_function(_, StrEq(name), name.size(), _, nullptr, _));
      EXPECT_CALL(host_, set_named_property(_, exports_, StrEq(name), _));
    }
  }
  load();
  EXPECT_FALSE(host_.pending());
  // Counts what really landed on the exports object, so a property added under another name shows
  // too.
  EXPECT_EQ(fake::Host::at(exports_).properties.size(), 5U);
}

// One function failing to register leaves a pending exception but does not stop the others.
TEST_F(AddonTest, AFailedRegistrationNamesTheNativeOperation) {
  EXPECT_CALL(host_, create_function).Times(AnyNumber());
  // gmock tries the newest expectation first, so this one takes closeOnExec while the general one
  // above it takes the other names.
  EXPECT_CALL(host_, create_function(_, StrEq("closeOnExec"), _, _, _, _)).WillOnce(Return(napi_invalid_arg));
  load();
  napi_value error = thrown();
  // The message carries the snake_case name, close_on_exec, not the exported closeOnExec.
  EXPECT_EQ(text_of(error, "message"), "Failed to register function `close_on_exec`");
  EXPECT_EQ(text_of(error, "code"), "InvalidArg");
  EXPECT_NE(exported("reap"), nullptr);
}

// A child that has exited with `code`, or been killed by `sig`, and is not
// reaped yet.
pid_t ended_child(int code, int sig = 0) {
  // The child leaves through _exit, so it runs none of the test program's exit handlers and does
  // not flush its copied buffers.
  const pid_t pid = fork();
  if (pid == 0) {
    if (sig != 0) raise(sig);
    _exit(code);
  }
  siginfo_t info{};
  // Waits until the child has really ended, so reap cannot find it still running. WNOWAIT leaves
  // it as a zombie, with its status still there to collect.
  waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  return pid;
}

// Each host call that makes reap's result, failing once.
const std::vector<std::pair<std::string, std::function<void(fake::Host&)>>> kResultFailures = {
    {"create_object",
     [](fake::Host& h) {
       // Laid over the test's general expectation: the first call fails and later ones work.
       // WillOnce also demands at least one call, so a step that reap never reaches fails the
       // test.
       EXPECT_CALL(h, create_object).WillOnce(Return(napi_generic_failure)).WillRepeatedly(DoDefault());
     }},
    {"create_int32",
     [](fake::Host& h) {
       EXPECT_CALL(h, create_int32).WillOnce(Return(napi_generic_failure)).WillRepeatedly(DoDefault());
     }},
    {"get_null",
     [](fake::Host& h) {
       // The child exited by itself, so its signal is null, and that null is what fails here.
       EXPECT_CALL(h, get_null).WillOnce(Return(napi_generic_failure)).WillRepeatedly(DoDefault());
     }},
    {"set_named_property signal",
     [](fake::Host& h) {
       // Matches the signal property alone; setting code falls through to the general expectation.
       EXPECT_CALL(h, set_named_property(_, _, StrEq("signal"), _))
           .WillOnce(Return(napi_generic_failure))
           .WillRepeatedly(DoDefault());
     }},
};

TEST_F(AddonTest, AResultTheHostFailsToMakeIsThrownAndTheChildIsLeftForTheNextCall) {
  // Once a method has an expectation, a call that matches none is a failure. These let through the
  // calls the narrower ones do not match, and must be set before load, which already sets
  // properties.
  EXPECT_CALL(host_, set_named_property).Times(AnyNumber());
  EXPECT_CALL(host_, create_object).Times(AnyNumber());
  EXPECT_CALL(host_, create_int32).Times(AnyNumber());
  EXPECT_CALL(host_, get_null).Times(AnyNumber());
  load();
  napi_value reap = exported("reap");
  for (const auto& [step, fail] : kResultFailures) {
    const pid_t pid = ended_child(3);
    fail(host_);
    EXPECT_EQ(host_.call(reap, {host_.number(pid)}), nullptr) << step;
    napi_value error = thrown();
    EXPECT_EQ(text_of(error, "message"), "Failed to create the result of `reap`") << step;
    EXPECT_EQ(text_of(error, "code"), "GenericFailure") << step;
    // The same pid again: this works only if the failed call did not consume the child's status.
    napi_value result = host_.call(reap, {host_.number(pid)});
    ASSERT_NE(result, nullptr) << step;
    EXPECT_EQ(fake::Host::at(fake::Host::at(result).property("code")).number, 3) << step;
    EXPECT_EQ(fake::Host::at(fake::Host::at(result).property("signal")).type, napi_null) << step;
    // -1 means no such child is left. Were it still a zombie, waitpid would return its pid.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << step << ": reaped by the second call";
  }
}

TEST_F(AddonTest, ASignalsNameFailingToBeMadeLeavesTheKilledChildToo) {
  EXPECT_CALL(host_, create_string_utf8).Times(AnyNumber());
  load();
  napi_value reap = exported("reap");
  // The signal ends the child before it reaches _exit, so the code 0 is never seen.
  const pid_t pid = ended_child(0, SIGUSR1);
  EXPECT_CALL(host_, create_string_utf8(_, StrEq("SIGUSR1"), _, _))
      .WillOnce(Return(napi_generic_failure))
      .WillRepeatedly(DoDefault());
  EXPECT_EQ(host_.call(reap, {host_.number(pid)}), nullptr);
  EXPECT_EQ(text_of(thrown(), "message"), "Failed to create the result of `reap`");
  napi_value result = host_.call(reap, {host_.number(pid)});
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(text_of(result, "signal"), "SIGUSR1");
  // The mirror of a normal exit: a killed child has a signal name and a null code, an exited one a
  // code and a null signal.
  EXPECT_EQ(fake::Host::at(fake::Host::at(result).property("code")).type, napi_null);
}

// How many descriptors this process has open.
int open_count() {
  int count = 0;
  // F_GETFD fails on a number that is not open. New descriptors take the lowest free number, so a
  // leak falls within the 1024 tried here.
  for (int fd = 0; fd < 1024; ++fd) count += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  return count;
}

std::vector<int> numbers(napi_value array) {
  std::vector<int> result;
  for (napi_value element : fake::Host::at(array).elements)
    result.push_back(static_cast<int>(fake::Host::at(element).number));
  return result;
}

// Two descriptors (and one twice) through a pair, each received open and
// close-on-exec; then nothing waiting, and a list no message can carry.
TEST_F(AddonTest, DescriptorsGoThroughAPairInOneMessage) {
  load();
  napi_value pair = host_.call(exported("socketPair"), {});
  ASSERT_NE(pair, nullptr);
  const std::vector<int> ends = numbers(pair);
  ASSERT_EQ(ends.size(), 2U);
  const int file = open("/dev/null", O_RDONLY);
  // Three entries for two distinct descriptors: the repeated one must arrive twice, not be merged.
  napi_value sent =
      host_.call(exported("sendDescriptors"),
                 {host_.number(ends[0]), host_.array({host_.number(file), host_.number(file), host_.number(0)})});
  ASSERT_NE(sent, nullptr);
  napi_value got = host_.call(exported("receiveDescriptors"), {host_.number(ends[1])});
  ASSERT_NE(got, nullptr);
  const std::vector<int> fds = numbers(got);
  ASSERT_EQ(fds.size(), 3U);
  // The file was opened without close-on-exec, so the flag must come from the receiving side.
  for (int fd : fds) EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC) << fd;
  // The single message is used up, and an empty socket throws at once instead of blocking.
  EXPECT_EQ(host_.call(exported("receiveDescriptors"), {host_.number(ends[1])}), nullptr);
  EXPECT_EQ(text_of(thrown(), "message"), "recvmsg failed with code EAGAIN: Try again");
  // Linux carries at most 253 descriptors in one message, so 254 is the smallest list refused.
  std::vector<napi_value> many(254, host_.number(file));
  EXPECT_EQ(host_.call(exported("sendDescriptors"), {host_.number(ends[0]), host_.array(many)}), nullptr);
  EXPECT_EQ(text_of(thrown(), "message"), "sendmsg failed with code EINVAL: Invalid argument");
  for (int fd : fds) close(fd);
  for (int fd : {file, ends[0], ends[1]}) close(fd);
}

// The array of what was received failing at each step: thrown, and every
// descriptor received closed, none left open that nobody knows of.
TEST_F(AddonTest, DescriptorsTheHostFailsToReturnAreClosed) {
  EXPECT_CALL(host_, create_array_with_length).Times(AnyNumber());
  EXPECT_CALL(host_, set_element).Times(AnyNumber());
  EXPECT_CALL(host_, create_int32).Times(AnyNumber());
  load();
  int ends[2];
  // A packet socket keeps message boundaries, so each receive takes exactly what one send put in.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
  const std::vector<std::pair<std::string, std::function<void(fake::Host&)>>> failures = {
      {"create_array_with_length",
       [](fake::Host& h) {
         EXPECT_CALL(h, create_array_with_length).WillOnce(Return(napi_generic_failure)).WillRepeatedly(DoDefault());
       }},
      {"create_int32",
       [](fake::Host& h) {
         // The first of the two numbers is made and the second fails, so a descriptor already
         // converted must be closed along with the one that was not.
         EXPECT_CALL(h, create_int32)
             .WillOnce(DoDefault())
             .WillOnce(Return(napi_generic_failure))
             .WillRepeatedly(DoDefault());
       }},
      {"set_element",
       [](fake::Host& h) {
         EXPECT_CALL(h, set_element)
             .WillOnce(DoDefault())
             .WillOnce(Return(napi_generic_failure))
             .WillRepeatedly(DoDefault());
       }},
  };
  for (const auto& [step, fail] : failures) {
    ASSERT_NE(host_.call(exported("sendDescriptors"),
                         {host_.number(ends[0]), host_.array({host_.number(0), host_.number(1)})}),
              nullptr)
        << step;
    // Counted after the send: descriptors waiting in the socket have no number here yet. If the
    // failed receive left one open, the later count would be one higher.
    const int before = open_count();
    fail(host_);
    EXPECT_EQ(host_.call(exported("receiveDescriptors"), {host_.number(ends[1])}), nullptr) << step;
    EXPECT_EQ(text_of(thrown(), "message"), "Failed to create the result of a descriptor call") << step;
    EXPECT_EQ(open_count(), before) << step;
  }
  close(ends[0]);
  close(ends[1]);
}

// A peer that has gone says so, and a socket whose buffer is full says it
// is full: the caller sends the rest another way.
TEST_F(AddonTest, AGonePeerAndAFullSocketAreReported) {
  load();
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
  int small = 1;
  // The kernel raises so small a size to its own minimum, so some messages still fit, but the
  // buffer fills soon.
  setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  std::string code;
  // The bound ends the loop if the socket never fills; code then stays empty and the check below
  // fails.
  for (int i = 0; i < 10000 && code.empty(); ++i) {
    if (host_.call(exported("sendDescriptors"), {host_.number(ends[0]), host_.array({host_.number(0)})}) == nullptr) {
      code = text_of(thrown(), "message");
    }
  }
  EXPECT_EQ(code, "sendmsg failed with code EAGAIN: Try again");
  // Closed before draining: what was queued can still be read, and only then does the receiver
  // learn that its peer is gone.
  close(ends[0]);
  napi_value drained = nullptr;
  while ((drained = host_.call(exported("receiveDescriptors"), {host_.number(ends[1])})) != nullptr) {
    for (int fd : numbers(drained)) close(fd);
  }
  // A different error from the EAGAIN of an empty socket, so the caller can tell a peer that is
  // gone from one that is merely quiet.
  EXPECT_EQ(text_of(thrown(), "message"), "recvmsg failed with code ECONNRESET: Connection reset by peer");
  close(ends[1]);
}

}  // namespace
