// Reading the route object of a serve call.
#pragma once

#include <node_api.h>

#include <string>
#include <vector>

#include "../call_error.h"

struct route_entry {
    std::string pattern;
    napi_value handler;
};

// The routes of one serve call, in the order in which for...in lists the
// route object's properties (its own enumerable ones first, then inherited
// enumerable ones); properties holding undefined or null are left out.
struct route_map {
    napi_env env;
    std::vector<route_entry> entries;
};

result<route_map> read_route_map(napi_env env, napi_value object);
