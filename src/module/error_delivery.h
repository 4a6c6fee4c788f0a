#pragma once

#include <node_api.h>

#include "../call_error.h"

// Throws `error` as a JavaScript Error with `message` = reason and `code` =
// the status name; for a pending exception, leaves that exception in place.
void throw_call_error(napi_env env, call_error error);

// A call_error from a failed Node-API call's status.
inline call_error napi_call_error(napi_status status, std::string reason = {}) {
    return make_call_error(static_cast<std::uint32_t>(status), std::move(reason));
}
