// Reading the options of a serve call: where to listen, and whom to tell.
#pragma once

#include <node_api.h>

#include "../call_error.h"
#include "../server.h"

// The listen settings that `options`, serve's second argument, asks for.
// undefined gives the defaults (0.0.0.0, a port the system picks, nobody
// told); otherwise it must be an object whose properties (those that for...in
// lists) are among host, port and onListening, each of them undefined (left
// out) or of its kind. Anything else fails with InvalidArg and a message that
// names the option and the value.
result<listen_settings> read_serve_options(napi_env env, napi_value options);
