#pragma once

#include <node_api.h>

#include <string>
#include <vector>

#include "../call_error.h"
#include "../server.h"

struct route_entry {
    std::string pattern;
    napi_value handler;
};

// The routes of one serve call, in the order of the route object's own
// property names; properties holding undefined or null are left out.
struct route_map {
    napi_env env;
    std::vector<route_entry> entries;
};

result<route_map> read_route_map(napi_env env, napi_value object);

// The server's view of the routes: each handler a plain callable.
std::vector<route> make_routes(route_map map);

// The callback behind JavaScript's serve(routes); it never returns normally.
napi_value serve_callback(napi_env env, napi_callback_info info);
