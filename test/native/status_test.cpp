/*
 * Pins down how Node-API statuses become the binding's own uint32_t codes, and which name each
 * code reports.
 */
#include <gtest/gtest.h>

#include "binding/status.h"

namespace {

using inplace::status_from_napi;
using inplace::status_name;

TEST(Status, NodeApiStatusesUpTo22KeepTheirNumberAndTheRestAreUnknown) {
  // The upper bound is inclusive: 22 stays 22, while 23 already collapses to 1024.
  for (int s = 0; s <= 22; ++s) EXPECT_EQ(status_from_napi(static_cast<napi_status>(s)), static_cast<uint32_t>(s));
  // napi_status holds 0 to 31: the widest values a host can hand over.
  for (int s : {23, 30, 31}) EXPECT_EQ(status_from_napi(static_cast<napi_status>(s)), 1024U) << s;
}

TEST(Status, NamesFollowTheTable) {
  // 23 sits just past the last named code, and 0xFFFFFFFF checks that the largest uint32_t still
  // gets a name.
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "Ok"},
      {1, "InvalidArg"},
      {3, "StringExpected"},
      {6, "NumberExpected"},
      {8, "ArrayExpected"},
      {9, "GenericFailure"},
      {10, "PendingException"},
      {17, "BigintExpected"},
      {20, "DetachableArraybufferExpected"},
      {22, "NoExternalBuffersAllowed"},
      {23, "Unknown"},
      {1024, "Unknown"},
      {0xFFFFFFFF, "Unknown"},
  };
  // All rows share this assertion, so the streamed code tells which one failed.
  for (const auto& [code, name] : cases) EXPECT_EQ(status_name(code), name) << code;
}

}  // namespace
