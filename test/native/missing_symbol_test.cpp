// A host without napi_get_undefined: the call is reported and answered by
// the fallback, which writes no output argument.
#include <gmock/gmock.h>

#include "addon_fixture.h"

namespace {

TEST_F(AddonTest, AMissingFunctionIsReportedWhenCalledAndReturnsOk) {
  load();
  ::testing::internal::CaptureStderr();
  // Descriptor 0 is open: the call succeeds up to its undefined result.
  napi_value result = host_.call(exported("doNotCloseOnExit"), {host_.number(0)});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Node-API symbol napi_get_undefined has not been loaded\n");
  EXPECT_EQ(result, nullptr);
  EXPECT_FALSE(host_.pending());
}

}  // namespace
