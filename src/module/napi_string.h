#pragma once

#include <node_api.h>

#include <string>

// Copies a JavaScript string's UTF-8 bytes into `out`: first asks for the
// length, then has the host write the text and a terminating zero.
inline napi_status copy_string_utf8(napi_env env, napi_value value, std::string& out) {
    size_t length = 0;
    napi_status status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
    if (status != napi_ok) return status;
    out.resize(length + 1);
    size_t written = 0;
    status = napi_get_value_string_utf8(env, value, out.data(), length + 1, &written);
    if (status != napi_ok) return status;
    out.resize(written);
    return napi_ok;
}
