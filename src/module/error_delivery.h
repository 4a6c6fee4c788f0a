// Handing a failure to JavaScript at the places where the host called in.
#pragma once

#include <node_api.h>

#include "../call_error.h"

// Throws `error` as a JavaScript Error with `message` = reason and `code` =
// the status name, and `path` when the error names one; for a pending exception, leaves that
// exception in place.
void throw_call_error(napi_env env, call_error error);
