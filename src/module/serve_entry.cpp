#include "serve_entry.h"

#include "../environment.h"
#include "../server.h"
#include "error_delivery.h"
#include "handler_call.h"
#include "node_api_call.h"
#include "route_map.h"
#include "serve_options.h"

namespace {

// Whether serve runs in an environment, kept in the environment's own data
// (one per worker thread). A handler (or onListening, onResponse) that
// called serve again would take the thread over: the server that called it
// would never answer again.
struct serve_state {
    bool serving = false;
};

void free_serve_state(napi_env, void* data, void*) {
    delete static_cast<serve_state*>(data);
}

result<serve_state*> state_of(napi_env env) {
    void* data = nullptr;
    NODE_API_TRY(napi_get_instance_data(env, &data));
    if (data) return static_cast<serve_state*>(data);
    auto* state = new serve_state;
    if (napi_status status = napi_set_instance_data(env, state, free_serve_state, nullptr);
        status != napi_ok) {
        delete state;
        return make_call_error(static_cast<std::uint32_t>(status));
    }
    return state;
}

class serving_mark {
public:
    explicit serving_mark(serve_state& state) : state_(state) { state_.serving = true; }
    ~serving_mark() { state_.serving = false; }
    serving_mark(const serving_mark&) = delete;
    serving_mark& operator=(const serving_mark&) = delete;

private:
    serve_state& state_;
};

call_error already_serving() {
    return call_error{status_generic_failure,
                      "serve is already running on this thread: it was called from a route "
                      "handler, onListening or onResponse, and serve never returns",
                      "ServeRunning"};
}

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
    serve_state* state = TRY(state_of(env));
    if (state->serving) return already_serving();
    route_map map = TRY(read_route_map(env, argv[0]));
    listen_settings settings = TRY(read_serve_options(env, argv[1], map));
    // What the environment says, read once and only here, whatever the
    // options were.
    server_environment environment = read_environment();
    settings.site.memory_files = environment.memory_files;
    settings.shortage_limit = environment.shortage_limit;
    serving_mark mark(*state);
    std::vector<route> routes = make_routes(std::move(map), settings.route_errors);
    return run_server(std::move(routes), std::move(settings));
}

}  // namespace

napi_value serve_callback(napi_env env, napi_callback_info info) {
    result<void> ended = serve_with_arguments(env, info);
    throw_call_error(env, std::move(ended).error());
    return nullptr;
}
