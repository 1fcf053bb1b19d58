// Where a host's Node-API differs from Node.js's in a way the addon would
// act on, a stand-in that holds to Node.js's behaviour takes its place.
//
// Deno's napi_get_value_int32 converts any value as JavaScript's ToInt32
// would, running valueOf and throwing past Node-API for a Symbol, where
// Node.js and Bun answer napi_number_expected: doNotCloseOnExit('21') would
// clear the flags of descriptor 21. Its stand-in asks napi_typeof first.
#pragma once

#include <node_api.h>

namespace inplace::host {

using GetValueInt32 = decltype(&::napi_get_value_int32);

// What the table holds for napi_get_value_int32, given the host's function.
GetValueInt32 conformed(GetValueInt32 found) noexcept;

}  // namespace inplace::host
