#include "serve_entry.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "../server.h"
#include "error_delivery.h"
#include "handler_call.h"
#include "node_api_call.h"
#include "route_map.h"
#include "serve_options.h"

namespace {

// The environments in which serve runs now. A handler (or onListening,
// onResponse) that called serve again would take the thread over: the
// server that called it would never answer again. An environment is one
// thread's, and serve keeps that thread, so one mark each is enough; a lock
// guards the list, as workers' environments run on threads of their own.
std::mutex serving_lock;
std::vector<napi_env> serving;

bool is_serving(napi_env env) {
    std::lock_guard<std::mutex> held(serving_lock);
    return std::find(serving.begin(), serving.end(), env) != serving.end();
}

class serving_mark {
public:
    explicit serving_mark(napi_env env) : env_(env) {
        std::lock_guard<std::mutex> held(serving_lock);
        serving.push_back(env_);
    }
    ~serving_mark() {
        std::lock_guard<std::mutex> held(serving_lock);
        serving.erase(std::find(serving.begin(), serving.end(), env_));
    }
    serving_mark(const serving_mark&) = delete;
    serving_mark& operator=(const serving_mark&) = delete;

private:
    napi_env env_;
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
    if (is_serving(env)) return already_serving();
    route_map map = TRY(read_route_map(env, argv[0]));
    listen_settings settings = TRY(read_serve_options(env, argv[1], map));
    serving_mark mark(env);
    return run_server(make_routes(std::move(map)), std::move(settings));
}

}  // namespace

napi_value serve_callback(napi_env env, napi_callback_info info) {
    result<void> ended = serve_with_arguments(env, info);
    throw_call_error(env, std::move(ended).error());
    return nullptr;
}
