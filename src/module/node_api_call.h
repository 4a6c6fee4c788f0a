// The one check every Node-API call goes through.
#pragma once

#include <node_api.h>

#include <string>

#include "../call_error.h"

// The statuses the core names are Node-API's own numbers.
static_assert(status_invalid_arg == napi_invalid_arg);
static_assert(status_generic_failure == napi_generic_failure);
static_assert(status_pending_exception == napi_pending_exception);
static_assert(highest_known_status == napi_would_deadlock,
              "status_name's table ends with the last status node_api.h defines");

// A call_error from a failed Node-API call's own status.
inline call_error node_api_error(napi_status status, std::string reason = {}) {
    return make_call_error(static_cast<std::uint32_t>(status), std::move(reason));
}

// NODE_API_TRY(call[, reason]): when the Node-API call fails, returns from the
// enclosing function a call_error with the call's own status and `reason`
// (built only then; empty when left out).
#define NODE_API_TRY(call, ...)                                                 \
    do {                                                                        \
        napi_status node_api_status_ = (call);                                  \
        if (node_api_status_ != napi_ok)                                        \
            return node_api_error(node_api_status_ __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)
