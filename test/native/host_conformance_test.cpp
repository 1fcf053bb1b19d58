// A host whose napi_get_value_int32 converts what is not a number, as Deno's
// does: the addon checks the type itself, and acts on no descriptor. A host
// that holds to Node-API pays no check. Its own executable: what the addon
// learns of a host lasts for the process.
#include <gmock/gmock.h>

#include "addon_fixture.h"

namespace {

using fake::text_of;
using ::testing::_;

TEST_F(AddonTest, AHostThatRefusesAStringIsAskedNoType) {
  load();
  EXPECT_CALL(host_, type_of(_, _, _)).Times(0);
  host_.call(exported("doNotCloseOnExit"), {host_.number(1)});
  EXPECT_FALSE(host_.pending());
}

TEST_F(AddonTest, AHostThatConvertsAnythingGetsTheTypeCheckedFirst) {
  // Deno's answers: a string, an object, a boolean all convert.
  ON_CALL(host_, get_value_int32(_, _, _)).WillByDefault([](napi_env, napi_value v, int32_t* result) {
    *result = fake::Host::at(v).type == napi_number ? static_cast<int32_t>(fake::Host::at(v).number) : 21;
    return napi_ok;
  });
  load();
  const std::pair<napi_value, const char*> cases[] = {
      {host_.string("21"), "Failed to convert napi value String into a signed 32-bit integer"},
      {host_.object(), "Failed to convert napi value Object into a signed 32-bit integer"},
      {host_.undefined(), "Failed to convert napi value Undefined into a signed 32-bit integer"},
  };
  EXPECT_CALL(host_, get_value_int32(_, _, _)).Times(::testing::AnyNumber());
  for (const auto& [value, message] : cases) {
    EXPECT_CALL(host_, get_value_int32(_, value, _)).Times(0);
    host_.call(exported("doNotCloseOnExit"), {value});
    napi_value error = thrown();
    EXPECT_EQ(text_of(error, "message"), message);
    EXPECT_EQ(text_of(error, "code"), "NumberExpected");
  }
  // A number still converts, through the host's own function.
  host_.call(exported("doNotCloseOnExit"), {host_.number(1)});
  EXPECT_FALSE(host_.pending());
  // A later environment of the same process keeps the check.
  napi_value second = host_.object();
  EXPECT_EQ(napi_register_module_v1(host_.env(), second), second);
  host_.call(fake::Host::at(second).property("doNotCloseOnExit"), {host_.string("21")});
  EXPECT_EQ(text_of(thrown(), "code"), "NumberExpected");
}

}  // namespace
