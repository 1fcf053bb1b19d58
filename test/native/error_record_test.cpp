// The error record: from thrown values to JavaScript errors, the references
// it holds, and what happens when the host fails it.
#include <gmock/gmock.h>

#include "addon_fixture.h"
#include "binding/error_from_thrown.h"
#include "binding/throw_error.h"

namespace {

using fake::text_of;
using inplace::AddonError;
using inplace::error_from_thrown;
using inplace::error_to_js;
using inplace::throw_error;
using ::testing::_;
using ::testing::HasSubstr;
using ::testing::Return;

// The comparison is on the napi_value itself: the caller must get back the very error that was
// thrown, not a new one with the same message. One reference is made to hold it, and none may be
// live after the conversion.
TEST_F(AddonTest, AThrownErrorIsPassedOnItselfAndItsReferenceIsDeleted) {
  napi_value original = host_.error("boom");
  EXPECT_EQ(error_to_js(host_.env(), error_from_thrown(host_.env(), original)), original);
  EXPECT_EQ(host_.references_made(), 1);
  EXPECT_EQ(host_.live_references(), 0);
}

// A thrown object that is not an error is wrapped in a new one: its text becomes the message, and
// its cause is carried over as the same value.
TEST_F(AddonTest, AThrownObjectBecomesAnErrorWithItsCause) {
  napi_value thrown_value = host_.object();
  napi_value cause = host_.object();
  fake::Host::at(cause).properties.emplace_back("cause", host_.number(7));  // not followed
  fake::Host::at(thrown_value).properties.emplace_back("cause", cause);
  napi_value error = error_to_js(host_.env(), error_from_thrown(host_.env(), thrown_value));
  EXPECT_EQ(text_of(error, "message"), "[object Object]");
  EXPECT_EQ(text_of(error, "code"), "GenericFailure");
  EXPECT_EQ(fake::Host::at(error).property("cause"), cause);
  // One reference is for the thrown object and one for its cause; the cause's own cause, the
  // number 7, adds none.
  EXPECT_EQ(host_.references_made(), 2);
  EXPECT_EQ(host_.live_references(), 0);
}

// Tries both places where a primitive can turn up: as the thrown value itself, 42, and as the
// cause of an object, 5.
TEST_F(AddonTest, APrimitiveTheHostWillNotReferenceIsHeldAsItIs) {
  napi_value thrown_value = host_.object();
  fake::Host::at(thrown_value).properties.emplace_back("cause", host_.number(5));
  napi_value error = error_to_js(host_.env(), error_from_thrown(host_.env(), host_.number(42)));
  EXPECT_EQ(text_of(error, "message"), "42");
  napi_value with_cause = error_to_js(host_.env(), error_from_thrown(host_.env(), thrown_value));
  EXPECT_EQ(fake::Host::Host::at(fake::Host::at(with_cause).property("cause")).number, 5);
  EXPECT_EQ(host_.live_references(), 0);
}

// The failure takes the place of the thrown value: the resulting error speaks of the reference,
// not of the object.
TEST_F(AddonTest, AnyOtherRefusedReferenceIsReported) {
  EXPECT_CALL(host_, create_reference(_, _, _, _)).WillOnce(Return(napi_generic_failure));
  napi_value error = error_to_js(host_.env(), error_from_thrown(host_.env(), host_.object()));
  EXPECT_EQ(text_of(error, "message"), "Create Error reference failed");
  EXPECT_EQ(text_of(error, "code"), "GenericFailure");
}

TEST_F(AddonTest, ARecordThatIsNotThrownReleasesItsReferences) {
  napi_value thrown_value = host_.object();
  fake::Host::at(thrown_value).properties.emplace_back("cause", host_.object());
  {
    // The block ends the record's life without a call to error_to_js, so its destructor alone has
    // to give back both references.
    AddonError record = error_from_thrown(host_.env(), thrown_value);
  }
  EXPECT_EQ(host_.references_made(), 2);
  EXPECT_EQ(host_.live_references(), 0);
}

TEST_F(AddonTest, AFailedUnrefIsWrittenToStandardErrorAndTheReferenceStillDeleted) {
  EXPECT_CALL(host_, reference_unref(_, _, _)).WillOnce(Return(napi_generic_failure));
  // Expected exactly once, although the unref has failed: a failed first step must not skip the
  // delete.
  EXPECT_CALL(host_, delete_reference(_, _));
  ::testing::internal::CaptureStderr();
  {
    AddonError record = error_from_thrown(host_.env(), host_.object());
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "unref error reference failed: GenericFailure\n");
}

TEST_F(AddonTest, AFailedDeleteIsWrittenToStandardError) {
  EXPECT_CALL(host_, delete_reference(_, _)).WillOnce(Return(static_cast<napi_status>(31)));
  ::testing::internal::CaptureStderr();
  {
    AddonError record = error_from_thrown(host_.env(), host_.object());
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "delete error reference failed: Unknown\n");
}

// Status 10 is napi_pending_exception: the record only says that an exception is already waiting
// on the host. So its own text, "lost", must not appear, and nothing new may be thrown.
TEST_F(AddonTest, StatusTenLeavesThePendingExceptionAlone) {
  napi_value getter_error = host_.error("from a getter");
  host_.set_pending(getter_error);
  EXPECT_CALL(host_, throw_value(_, _)).Times(0);
  throw_error(host_.env(), AddonError(10, "lost"));
  EXPECT_EQ(thrown(), getter_error);
}

// Left pending, not taken off and thrown again: that would turn a
// termination into an exception JavaScript can catch.
TEST_F(AddonTest, APendingExceptionWinsOverTheRecordAndStaysWhereItIs) {
  // Here the record's status is 9, an ordinary failure, so the status gives no hint of the
  // exception that is already pending.
  napi_value pending = host_.error("first");
  host_.set_pending(pending);
  EXPECT_CALL(host_, get_and_clear_last_exception(_, _)).Times(0);
  EXPECT_CALL(host_, throw_value(_, _)).Times(0);
  throw_error(host_.env(), AddonError(9, "second"));
  EXPECT_EQ(thrown(), pending);
}

TEST_F(AddonTest, ARecordBecomesAPlainErrorWithCodeAndMessage) {
  throw_error(host_.env(), AddonError(9, "x"));
  napi_value error = thrown();
  EXPECT_EQ(text_of(error, "message"), "x");
  EXPECT_EQ(text_of(error, "code"), "GenericFailure");
  EXPECT_EQ(fake::Host::at(error).property("cause"), nullptr);
}

TEST_F(AddonTest, ASystemCallRecordCarriesErrnoSyscallAndPathOnlyWhenGiven) {
  napi_value error = error_to_js(host_.env(), AddonError(9, "e", inplace::SystemCall{2, "execvp", "x"}));
  // The record holds the positive errno and the property its negative, as in Node.js's own system
  // errors: 2 (ENOENT) becomes -2.
  EXPECT_EQ(fake::Host::at(fake::Host::at(error).property("errno")).number, -2);
  EXPECT_EQ(text_of(error, "syscall"), "execvp");
  EXPECT_EQ(text_of(error, "path"), "x");
  napi_value no_path = error_to_js(host_.env(), AddonError(9, "e", inplace::SystemCall{9, "fcntl", {}}));
  EXPECT_EQ(text_of(no_path, "syscall"), "fcntl");
  EXPECT_EQ(fake::Host::at(no_path).property("path"), nullptr);
  EXPECT_EQ(fake::Host::at(error_to_js(host_.env(), AddonError(9, "x"))).property("errno"), nullptr);
}

// The properties are extras: a host that fails them still gets the error.
TEST_F(AddonTest, AHostFailingTheErrnoPropertiesStillThrowsMessageAndCode) {
  EXPECT_CALL(host_, create_int32(_, _, _)).WillOnce(Return(napi_generic_failure));
  // gMock tries the newest expectation first, so this general one must come before the one for
  // "errno"; in the other order it would swallow that call too.
  EXPECT_CALL(host_, set_named_property(_, _, _, _)).Times(::testing::AnyNumber());
  // Expected once even though create_int32 has failed: the property is still attempted, and its
  // failure must not keep syscall from being set.
  EXPECT_CALL(host_, set_named_property(_, _, ::testing::StrEq("errno"), _)).WillOnce(Return(napi_invalid_arg));
  throw_error(host_.env(), AddonError(9, "execvp failed", inplace::SystemCall{2, "execvp", "x"}));
  napi_value error = thrown();
  EXPECT_EQ(text_of(error, "message"), "execvp failed");
  EXPECT_EQ(text_of(error, "code"), "GenericFailure");
  EXPECT_EQ(text_of(error, "syscall"), "execvp");
}

using AddonDeathTest = AddonTest;

// When the host cannot say whether an exception is pending, throw_error ends the process with the
// message below. The mock is changed inside the braces because that statement runs in the death
// test's child process.
TEST_F(AddonDeathTest, TheHostFailingToTellOfAPendingExceptionIsFatal) {
  EXPECT_DEATH(
      {
        ON_CALL(host_, is_exception_pending(_, _)).WillByDefault(Return(napi_generic_failure));
        throw_error(host_.env(), AddonError(9, "x"));
      },
      "Check exception status failed");
}

// Giving a cause back takes three host calls, get, unref and delete, and each is made to fail in
// turn. The expected texts are regular expressions, hence the escaped parentheses. Each step
// returns a different status, so a match also shows that the status of the failing call is the one
// reported.
TEST_F(AddonDeathTest, TheHostFailingToGiveACauseBackIsFatal) {
  const std::pair<const char*, const char*> steps[] = {
      {"get", "GenericFailure \\(get reference value\\)"},
      {"unref", "InvalidArg \\(unref reference\\)"},
      {"delete", "Unknown \\(delete reference\\)"},
  };
  for (const auto& [step, expected] : steps) {
    EXPECT_DEATH(
        {
          napi_value thrown_value = host_.object();
          fake::Host::at(thrown_value).properties.emplace_back("cause", host_.object());
          AddonError record = error_from_thrown(host_.env(), thrown_value);
          // The record's own reference goes first; the cause's is the second.
          if (std::string(step) == "get") {
            EXPECT_CALL(host_, get_reference_value(_, _, _))
                .WillOnce(::testing::DoDefault())
                .WillOnce(Return(napi_generic_failure));
          } else if (std::string(step) == "unref") {
            EXPECT_CALL(host_, reference_unref(_, _, _))
                .WillOnce(::testing::DoDefault())
                .WillOnce(Return(napi_invalid_arg));
          } else {
            EXPECT_CALL(host_, delete_reference(_, _))
                .WillOnce(::testing::DoDefault())
                .WillOnce(Return(static_cast<napi_status>(30)));
          }
          error_to_js(host_.env(), std::move(record));
        },
        std::string("Convert cause Error to napi_value should never error: ") + expected);
  }
}

// A cause getter that throws normally has its exception cleared away. Here the host refuses to
// hand that exception over, and error_from_thrown ends the process rather than go on with it
// pending.
TEST_F(AddonDeathTest, AThrowingCauseGetterWhoseExceptionCannotBeTakenIsFatal) {
  EXPECT_DEATH(
      {
        napi_value thrown_value = host_.object();
        ON_CALL(host_, get_named_property(_, thrown_value, ::testing::StrEq("cause"), _))
            .WillByDefault([this](napi_env, napi_value, const char*, napi_value*) {
              host_.set_pending(host_.error("getter"));
              return napi_pending_exception;
            });
        ON_CALL(host_, get_and_clear_last_exception(_, _)).WillByDefault(Return(napi_generic_failure));
        error_from_thrown(host_.env(), thrown_value);
      },
      "Get and clear last exception failed");
}

TEST_F(AddonTest, AThrowingCauseGetterLeavesNoCauseAndNoException) {
  napi_value thrown_value = host_.object();
  EXPECT_CALL(host_, get_named_property(_, thrown_value, ::testing::StrEq("cause"), _))
      .WillOnce([this](napi_env, napi_value, const char*, napi_value*) {
        host_.set_pending(host_.error("getter"));
        // The status alone does not tell that a getter threw, so the pending exception has to be
        // found and cleared even after a generic failure.
        return napi_generic_failure;  // as Node.js 20 reports it
      });
  napi_value error = error_to_js(host_.env(), error_from_thrown(host_.env(), thrown_value));
  // The getter's exception must be gone from the host, or it would surface in place of the error
  // built here.
  EXPECT_FALSE(host_.pending());
  EXPECT_EQ(fake::Host::at(error).property("cause"), nullptr);
  EXPECT_EQ(host_.live_references(), 0);
}

}  // namespace
