#pragma once

#include <node_api.h>

#include <string>

// Copies a JavaScript string's UTF-8 bytes into `out`. A text that surely
// fits the room `out` has already (its capacity, which a reused string keeps)
// takes one call: a copy cut short for want of room stops less than one
// character (at most 4 bytes) before the room's end, so one that leaves 4
// bytes free is whole. Otherwise asks for the length first, then has the
// host write the text and a terminating zero.
inline napi_status copy_string_utf8(napi_env env, napi_value value, std::string& out) {
    out.resize(out.capacity());
    size_t written = 0;
    // The string's own terminating zero is the room's last byte.
    napi_status status =
        napi_get_value_string_utf8(env, value, out.data(), out.size() + 1, &written);
    if (status != napi_ok) return status;
    if (written + 4 <= out.size()) {
        out.resize(written);
        return napi_ok;
    }
    size_t length = 0;
    status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
    if (status != napi_ok) return status;
    out.resize(length + 1);
    status = napi_get_value_string_utf8(env, value, out.data(), length + 1, &written);
    if (status != napi_ok) return status;
    out.resize(written);
    return napi_ok;
}
