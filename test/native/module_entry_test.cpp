// Registration and the call frame, with the host failures real Node.js
// cannot be made to produce.
#include <gmock/gmock.h>

#include "addon_fixture.h"

namespace {

using fake::text_of;
using ::testing::_;
using ::testing::AnyNumber;
using ::testing::InSequence;
using ::testing::Return;
using ::testing::StrEq;

TEST_F(AddonTest, ExportsBothFunctionsInOrderOnTheGivenObject) {
  {
    // Orders the expectations made in this scope. They must exist before load(), which is what
    // triggers the calls; 6 and 16 are the byte lengths of the two names.
    InSequence order;
    EXPECT_CALL(host_, create_function(_, StrEq("execvp"), 6, _, nullptr, _));
    EXPECT_CALL(host_, set_named_property(_, exports_, StrEq("execvp"), _));
    EXPECT_CALL(host_, create_function(_, StrEq("doNotCloseOnExit"), 16, _, nullptr, _));
    EXPECT_CALL(host_, set_named_property(_, exports_, StrEq("doNotCloseOnExit"), _));
  }
  EXPECT_EQ(load(), exports_);
  EXPECT_FALSE(host_.pending());
  const auto& properties = fake::Host::at(exports_).properties;
  ASSERT_EQ(properties.size(), 2U);
  EXPECT_EQ(properties[0].first, "execvp");
  // Checks the name stored in the function itself, which is set apart from the property name it is
  // exported under.
  EXPECT_EQ(fake::Host::at(properties[0].second).text, "execvp");
  EXPECT_EQ(properties[1].first, "doNotCloseOnExit");
}

TEST_F(AddonTest, AFailedFunctionIsThrownAndTheOtherExportIsStillSet) {
  // GoogleMock tries the newest expectation first, so the one below takes execvp and this one lets
  // the other function through to its default action. Without it, that call would match no
  // expectation and fail the test.
  EXPECT_CALL(host_, create_function).Times(AnyNumber());
  EXPECT_CALL(host_, create_function(_, StrEq("execvp"), _, _, _, _)).WillOnce(Return(static_cast<napi_status>(30)));
  // Registration still returns the exports object; the failure shows only as a thrown error.
  EXPECT_EQ(load(), exports_);
  EXPECT_EQ(exported("execvp"), nullptr);
  EXPECT_NE(exported("doNotCloseOnExit"), nullptr);
  napi_value error = thrown();
  EXPECT_EQ(text_of(error, "message"), "Failed to register function `execvp`");
  EXPECT_EQ(text_of(error, "code"), "Unknown");
}

TEST_F(AddonTest, WhenBothFailTheFirstFailureIsWhatIsThrown) {
  // The functions are created in export order, so the first status goes to execvp and the second
  // to doNotCloseOnExit. The fake host keeps the latest throw, so finding execvp's error means the
  // second failure did not replace it.
  EXPECT_CALL(host_, create_function(_, _, _, _, _, _))
      .WillOnce(Return(napi_generic_failure))
      .WillOnce(Return(napi_invalid_arg));
  load();
  napi_value error = thrown();
  EXPECT_EQ(text_of(error, "message"), "Failed to register function `execvp`");
  EXPECT_EQ(text_of(error, "code"), "GenericFailure");
  EXPECT_FALSE(host_.pending());
}

TEST_F(AddonTest, ASecondFailureNamesTheNativeOperation) {
  EXPECT_CALL(host_, create_function).Times(AnyNumber());
  EXPECT_CALL(host_, create_function(_, StrEq("doNotCloseOnExit"), _, _, _, _)).WillOnce(Return(napi_invalid_arg));
  load();
  napi_value error = thrown();
  // A function that cannot be created is reported under its native name, not its export name. Only
  // this export can show that, as the two names are the same for execvp.
  EXPECT_EQ(text_of(error, "message"), "Failed to register function `do_not_close_on_exit`");
  EXPECT_EQ(text_of(error, "code"), "InvalidArg");
  EXPECT_NE(exported("execvp"), nullptr);
}

TEST_F(AddonTest, AFailedPropertyIsThrownWithTheExportName) {
  EXPECT_CALL(host_, set_named_property).Times(AnyNumber());
  // The injected status replaces the default action, so the property is never appended and the
  // lookup below gives null.
  EXPECT_CALL(host_, set_named_property(_, exports_, StrEq("execvp"), _)).WillOnce(Return(napi_object_expected));
  load();
  EXPECT_EQ(exported("execvp"), nullptr);
  EXPECT_NE(exported("doNotCloseOnExit"), nullptr);
  napi_value error = thrown();
  EXPECT_EQ(text_of(error, "message"), "Failed to register export `execvp`");
  EXPECT_EQ(text_of(error, "code"), "ObjectExpected");
}

TEST_F(AddonTest, EveryEnvironmentGetsItsOwnFunctionsFromTheSameTable) {
  load();
  napi_value first = exported("execvp");
  napi_value second_exports = host_.object();
  // The same host serves as the second environment; only the exports object differs.
  napi_register_module_v1(host_.env(), second_exports);
  napi_value second = fake::Host::at(second_exports).property("execvp");
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(fake::Host::at(second_exports).properties.size(), 2U);
}

TEST_F(AddonTest, AFailedArgumentReadIsThrownForBothFunctions) {
  load();
  for (const char* name : {"execvp", "doNotCloseOnExit"}) {
    // The expectation from the first pass is used up by then, but the newer one is matched first,
    // so each pass gets its own failure.
    EXPECT_CALL(host_, get_cb_info(_, _, _, _, _, _)).WillOnce(Return(static_cast<napi_status>(30)));
    EXPECT_EQ(host_.call(exported(name), {}), nullptr);
    napi_value error = thrown();
    EXPECT_EQ(text_of(error, "message"), "Failed to initialize napi function call.") << name;
    EXPECT_EQ(text_of(error, "code"), "Unknown") << name;
  }
}

TEST_F(AddonTest, ReadsExactlyTheDeclaredArgumentsAndNoCallbackData) {
  load();
  // The last matcher requires a null data pointer, meaning that the callback asks for no data.
  EXPECT_CALL(host_, get_cb_info(_, _, _, _, _, nullptr))
      .WillOnce([](napi_env, napi_callback_info, size_t* argc, napi_value* argv, napi_value* self, void**) {
        // On entry the count is the capacity of argv, here the one declared argument.
        EXPECT_EQ(*argc, 1U);
        EXPECT_EQ(argv[0], nullptr);
        EXPECT_NE(self, nullptr);
        // Failing ends the call before the argument is used, which matters because this action
        // never fills argv.
        return napi_invalid_arg;
      });
  host_.call(exported("doNotCloseOnExit"), {});
  thrown();
}

TEST_F(AddonTest, AFailedUndefinedIsThrown) {
  load();
  // Set after load(), so the single failure is spent on the call below and not on registration.
  EXPECT_CALL(host_, get_undefined(_, _)).WillOnce(Return(napi_generic_failure));
  // Descriptor 0 is open, so the call reaches its result.
  EXPECT_EQ(host_.call(exported("doNotCloseOnExit"), {host_.number(0)}), nullptr);
  EXPECT_EQ(text_of(thrown(), "message"), "Failed to create napi undefined value");
}

TEST_F(AddonTest, ATypeQueryThatFailsGivesItsStatusAndAnEmptyMessage) {
  load();
  // The type is asked for only once the host has refused the string as a number. The status
  // expected back is that of this query, not of the refusal.
  EXPECT_CALL(host_, type_of(_, _, _)).WillOnce(Return(static_cast<napi_status>(25)));
  host_.call(exported("doNotCloseOnExit"), {host_.string("3")});
  napi_value error = thrown();
  EXPECT_EQ(text_of(error, "message"), "");
  EXPECT_EQ(text_of(error, "code"), "Unknown");
}

TEST_F(AddonTest, AFailedCopyOfAStringUsesItsOwnLeadIn) {
  load();
  // One string takes two calls: the first asks for the length and the second copies the bytes.
  // Return(napi_ok) bypasses the default action, so the host writes no length for the first.
  EXPECT_CALL(host_, get_value_string_utf8(_, _, _, _, _))
      .WillOnce(Return(napi_ok))
      .WillOnce(Return(napi_generic_failure));
  host_.call(exported("execvp"), {host_.string("/bin/true"), host_.array({})});
  napi_value error = thrown();
  EXPECT_EQ(text_of(error, "message"), "Failed to convert napi `String` into a string");
  EXPECT_EQ(text_of(error, "code"), "GenericFailure");
}

TEST_F(AddonTest, AFailedElementReadNamesItsIndex) {
  load();
  EXPECT_CALL(host_, get_element).Times(AnyNumber());
  // Index 0 goes to the broader expectation and reads "a" as usual; only the read of "b" fails.
  // The path does not exist, so even an attempted exec could not replace the test process.
  EXPECT_CALL(host_, get_element(_, _, 1, _)).WillOnce(Return(napi_invalid_arg));
  host_.call(exported("execvp"), {host_.string("/nonexistent/x"), host_.array({host_.string("a"), host_.string("b")})});
  EXPECT_EQ(text_of(thrown(), "message"), "Failed to get element with index `1`");
}

}  // namespace
