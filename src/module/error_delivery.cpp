/*
 * Turns a call_error into a pending JavaScript exception: status name and reason become strings,
 * then an Error object, which is thrown last, once its optional path is set.
 */
#include "error_delivery.h"

#include "../status_name.h"

void throw_call_error(napi_env env, call_error error) {
    if (error.status == status_pending_exception) return;
    std::string_view name = status_name(error.status);
    // Delivery reports nothing: whatever the host holds pending afterwards is
    // what the caller receives.
    napi_value code = nullptr, message = nullptr, error_object = nullptr;
    // Lengths are passed explicitly, since a string_view need not end in a zero.
    napi_create_string_utf8(env, name.data(), name.size(), &code);
    napi_create_string_utf8(env, error.reason.data(), error.reason.size(), &message);
    napi_create_error(env, code, message, &error_object);
    if (!error.path.empty()) {
        napi_value path = nullptr;
        napi_create_string_utf8(env, error.path.data(), error.path.size(), &path);
        napi_set_named_property(env, error_object, "path", path);
    }
    napi_throw(env, error_object);
}
