// The native half of bench/call_cost.js: loops that call a JavaScript
// function through the Node-API as the add-on calls a route's handler, so
// that a call costs what it costs in serve, without the sockets around it.
// Each export takes (handler, count) and returns the last text made.
//   route: the add-on's own handler call (make_routes, handler_call.cpp),
//          which wraps the call in a handle scope, checks for a promise,
//          converts the result to a string and copies out its UTF-8 text.
//   bare:  napi_call_function with no argument in a handle scope, the text
//          of the result copied out (it must be a string): the least a
//          route's call can be.
#include <node_api.h>

#include <string>

#include "../src/module/handler_call.h"

namespace {

// The function's arguments, or nothing when they are not (function, count).
bool arguments(napi_env env, napi_callback_info info, napi_value& handler, std::uint32_t& count) {
    std::size_t given = 2;
    napi_value args[2];
    if (napi_get_cb_info(env, info, &given, args, nullptr, nullptr) != napi_ok || given != 2)
        return false;
    handler = args[0];
    return napi_get_value_uint32(env, args[1], &count) == napi_ok;
}

napi_value text_value(napi_env env, const std::string& text) {
    napi_value value = nullptr;
    napi_create_string_utf8(env, text.data(), text.size(), &value);
    return value;
}

napi_value call_as_route(napi_env env, napi_callback_info info) {
    napi_value handler;
    std::uint32_t count = 0;
    if (!arguments(env, info, handler, count)) return nullptr;
    std::vector<route> routes = make_routes(route_map{env, {{"route", handler}}});
    std::string body;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!routes[0].handler({}, body).ok()) return nullptr;
    }
    return text_value(env, body);
}

napi_value call_bare(napi_env env, napi_callback_info info) {
    napi_value handler;
    std::uint32_t count = 0;
    if (!arguments(env, info, handler, count)) return nullptr;
    napi_value receiver;
    napi_get_undefined(env, &receiver);
    char text[256];
    std::size_t written = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        napi_handle_scope scope;
        if (napi_open_handle_scope(env, &scope) != napi_ok) return nullptr;
        napi_value returned;
        bool called =
            napi_call_function(env, receiver, handler, 0, nullptr, &returned) == napi_ok &&
            napi_get_value_string_utf8(env, returned, text, sizeof text, &written) == napi_ok;
        napi_close_handle_scope(env, scope);
        if (!called) return nullptr;
    }
    return text_value(env, std::string(text, written));
}

napi_value initialise(napi_env env, napi_value exports) {
    const napi_property_descriptor functions[] = {
        {"route", nullptr, call_as_route, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"bare", nullptr, call_bare, nullptr, nullptr, nullptr, napi_default, nullptr},
    };
    napi_define_properties(env, exports, 2, functions);
    return exports;
}

}  // namespace

NAPI_MODULE(NODE_GYP_MODULE_NAME, initialise)
