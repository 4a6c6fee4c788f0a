// The module initialiser: puts the one export, serve, on the exports object.
#include <node_api.h>

#include "error_delivery.h"
#include "node_api_call.h"
#include "serve_entry.h"

// Node finds this function by its exact name when it loads the module, so it needs C linkage and
// must stay visible outside the library.
extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(
    napi_env env, napi_value exports) {
    napi_value serve;
    napi_status status =
        napi_create_function(env, "serve", NAPI_AUTO_LENGTH, serve_callback, nullptr, &serve);
    if (status != napi_ok) {
        // Stops here because `serve` holds no value to export; the caller sees the thrown error.
        throw_call_error(env, node_api_error(status, "Failed to register function `serve`"));
        return exports;
    }
    status = napi_set_named_property(env, exports, "serve", serve);
    if (status != napi_ok) {
        throw_call_error(env, node_api_error(status, "Failed to register export `serve`"));
    }
    return exports;
}
