// A host without napi_get_undefined: the call is reported and fails, so the
// step that needed it fails too instead of going on with nothing.
#include <gmock/gmock.h>

#include "addon_fixture.h"

namespace {

using fake::text_of;

TEST_F(AddonTest, AMissingFunctionIsReportedWhenCalledAndItsStepFails) {
  load();
  ::testing::internal::CaptureStderr();
  // Descriptor 0 is open: the call gets as far as its undefined result.
  napi_value result = host_.call(exported("doNotCloseOnExit"), {host_.number(0)});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Node-API symbol napi_get_undefined has not been loaded\n");
  EXPECT_EQ(result, nullptr);
  napi_value error = thrown();
  EXPECT_EQ(text_of(error, "message"), "Failed to create napi undefined value");
  EXPECT_EQ(text_of(error, "code"), "GenericFailure");
}

}  // namespace
