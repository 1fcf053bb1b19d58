// Where a host's Node-API differs from Node.js's in a way the addon would
// act on, a stand-in that holds to Node.js's behaviour takes its place.
//
// Deno's napi_get_value_int32 converts any value as JavaScript's ToInt32
// would, running valueOf and throwing past Node-API for a Symbol, where
// Node.js and Bun answer napi_number_expected: doNotCloseOnExit('21') would
// clear the flags of descriptor 21. Its stand-in asks napi_typeof first.
//
// Deno also throws a termination that a callback leaves pending on to the
// JavaScript caller as an ordinary exception, which the caller can catch;
// Node.js and Bun let the termination run on. On Deno a termination known
// as such is taken off instead, which lets it run on there.
#pragma once

#include <node_api.h>

namespace inplace::host {

using GetValueInt32 = decltype(&::napi_get_value_int32);

// What the table holds for napi_get_value_int32, given the host's function.
GetValueInt32 conformed(GetValueInt32 found) noexcept;

// Whether a termination must be taken off the host rather than left pending.
bool terminations_taken_off() noexcept;

}  // namespace inplace::host
