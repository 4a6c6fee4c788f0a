// The JavaScript entry point: serve(routes, options).
#pragma once

#include <node_api.h>

// The callback behind JavaScript's serve(routes, options); it never returns
// normally.
napi_value serve_callback(napi_env env, napi_callback_info info);
