// Reading the options of a serve call: where to listen, whom to tell, and
// who may reach the server.
#pragma once

#include <node_api.h>

#include "../call_error.h"
#include "../server.h"
#include "route_map.h"

// The listen settings that `options`, serve's second argument, asks for.
// undefined gives the defaults (0.0.0.0, a port the system picks, nobody
// told, no check); otherwise it must be an object whose properties (those
// that for...in lists) are options of the table in serve_options.cpp, each
// of them undefined (left out) or of its kind. Anything else fails with InvalidArg and a message
// that names the option and the value. allowCrossSite may name only the
// patterns of `routes`.
result<listen_settings> read_serve_options(napi_env env, napi_value options,
                                           const route_map& routes);
