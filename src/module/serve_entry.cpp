#include "serve_entry.h"

#include "../server.h"
#include "error_delivery.h"
#include "handler_call.h"
#include "node_api_call.h"
#include "route_map.h"
#include "serve_options.h"

namespace {

// Reads the arguments and runs the server: returns only with the failure
// that ended it.
result<void> serve_with_arguments(napi_env env, napi_callback_info info) {
    // A missing argument reads as undefined; a third or later one is ignored.
    size_t argc = 2;
    napi_value argv[2] = {nullptr, nullptr};
    napi_value receiver;
    NODE_API_TRY(napi_get_cb_info(env, info, &argc, argv, &receiver, nullptr),
                 "Failed to initialize napi function call.");
    // Both arguments are read and checked before anything is opened or the
    // working directory changes.
    route_map map = TRY(read_route_map(env, argv[0]));
    listen_settings settings = TRY(read_serve_options(env, argv[1]));
    return run_server(make_routes(std::move(map)), std::move(settings));
}

}  // namespace

napi_value serve_callback(napi_env env, napi_callback_info info) {
    result<void> ended = serve_with_arguments(env, info);
    throw_call_error(env, std::move(ended).error());
    return nullptr;
}
