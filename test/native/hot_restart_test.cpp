// inplace_hot_restart.node's operations on the fake host, for the host
// failures real runtimes cannot produce: its exports, and a result of reap
// that the host fails to make, which must leave the child to the next call.
#include <gmock/gmock.h>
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

TEST_F(AddonTest, ExportsCloseOnExecThenReapAndNothingElse) {
  {
    InSequence order;
    EXPECT_CALL(host_, create_function(_, StrEq("closeOnExec"), 11, _, nullptr, _));
    EXPECT_CALL(host_, set_named_property(_, exports_, StrEq("closeOnExec"), _));
    EXPECT_CALL(host_, create_function(_, StrEq("reap"), 4, _, nullptr, _));
    EXPECT_CALL(host_, set_named_property(_, exports_, StrEq("reap"), _));
  }
  load();
  EXPECT_FALSE(host_.pending());
  EXPECT_EQ(fake::Host::at(exports_).properties.size(), 2U);
}

TEST_F(AddonTest, AFailedRegistrationNamesTheNativeOperation) {
  EXPECT_CALL(host_, create_function).Times(AnyNumber());
  EXPECT_CALL(host_, create_function(_, StrEq("closeOnExec"), _, _, _, _)).WillOnce(Return(napi_invalid_arg));
  load();
  napi_value error = thrown();
  EXPECT_EQ(text_of(error, "message"), "Failed to register function `close_on_exec`");
  EXPECT_EQ(text_of(error, "code"), "InvalidArg");
  EXPECT_NE(exported("reap"), nullptr);
}

// A child that has exited with `code`, or been killed by `sig`, and is not
// reaped yet.
pid_t ended_child(int code, int sig = 0) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (sig != 0) raise(sig);
    _exit(code);
  }
  siginfo_t info{};
  waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  return pid;
}

// Each host call that makes reap's result, failing once.
const std::vector<std::pair<std::string, std::function<void(fake::Host&)>>> kResultFailures = {
    {"create_object",
     [](fake::Host& h) {
       EXPECT_CALL(h, create_object).WillOnce(Return(napi_generic_failure)).WillRepeatedly(DoDefault());
     }},
    {"create_int32",
     [](fake::Host& h) {
       EXPECT_CALL(h, create_int32).WillOnce(Return(napi_generic_failure)).WillRepeatedly(DoDefault());
     }},
    {"get_null",
     [](fake::Host& h) {
       EXPECT_CALL(h, get_null).WillOnce(Return(napi_generic_failure)).WillRepeatedly(DoDefault());
     }},
    {"set_named_property signal",
     [](fake::Host& h) {
       EXPECT_CALL(h, set_named_property(_, _, StrEq("signal"), _))
           .WillOnce(Return(napi_generic_failure))
           .WillRepeatedly(DoDefault());
     }},
};

TEST_F(AddonTest, AResultTheHostFailsToMakeIsThrownAndTheChildIsLeftForTheNextCall) {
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
    napi_value result = host_.call(reap, {host_.number(pid)});
    ASSERT_NE(result, nullptr) << step;
    EXPECT_EQ(fake::Host::at(fake::Host::at(result).property("code")).number, 3) << step;
    EXPECT_EQ(fake::Host::at(fake::Host::at(result).property("signal")).type, napi_null) << step;
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << step << ": reaped by the second call";
  }
}

TEST_F(AddonTest, ASignalsNameFailingToBeMadeLeavesTheKilledChildToo) {
  EXPECT_CALL(host_, create_string_utf8).Times(AnyNumber());
  load();
  napi_value reap = exported("reap");
  const pid_t pid = ended_child(0, SIGUSR1);
  EXPECT_CALL(host_, create_string_utf8(_, StrEq("SIGUSR1"), _, _))
      .WillOnce(Return(napi_generic_failure))
      .WillRepeatedly(DoDefault());
  EXPECT_EQ(host_.call(reap, {host_.number(pid)}), nullptr);
  EXPECT_EQ(text_of(thrown(), "message"), "Failed to create the result of `reap`");
  napi_value result = host_.call(reap, {host_.number(pid)});
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(text_of(result, "signal"), "SIGUSR1");
  EXPECT_EQ(fake::Host::at(fake::Host::at(result).property("code")).type, napi_null);
}

}  // namespace
