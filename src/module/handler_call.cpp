// Calling the JavaScript functions serve was given: a route's handler for one
// request, onListening once, and onResponse or onResponses with the records.
#include "handler_call.h"

#include <chrono>

#include "../utf8.h"
#include "napi_string.h"
#include "node_api_call.h"

namespace {

// Closes a handle scope when the request's JavaScript work is done, so the
// strings and results made for it do not pile up while the server runs.
class handle_scope {
public:
    explicit handle_scope(napi_env env) : env_(env) {}
    napi_status open() { return napi_open_handle_scope(env_, &scope_); }
    ~handle_scope() {
        if (scope_) napi_close_handle_scope(env_, scope_);
    }
    handle_scope(const handle_scope&) = delete;
    handle_scope& operator=(const handle_scope&) = delete;

private:
    napi_env env_;
    napi_handle_scope scope_ = nullptr;
};

// Whether `value` is a promise or any other thenable (an object or function
// with a callable `then`), as an async handler returns.
result<bool> is_thenable(napi_env env, napi_value value) {
    napi_valuetype type;
    NODE_API_TRY(napi_typeof(env, value, &type));
    if (type != napi_object && type != napi_function) return false;
    bool has_then = false;
    NODE_API_TRY(napi_has_named_property(env, value, "then", &has_then));
    if (!has_then) return false;
    napi_value then;
    NODE_API_TRY(napi_get_named_property(env, value, "then", &then));
    NODE_API_TRY(napi_typeof(env, then, &type));
    return type == napi_function;
}

// A handler that returned a promise: serve holds the thread, so nothing it
// waits for could ever complete, and its text would be "[object Promise]".
call_error not_synchronous(std::string_view pattern) {
    return call_error{status_generic_failure,
                      "the handler of route \"" + std::string(pattern) +
                          "\" returned a promise: route handlers must be synchronous, since "
                          "nothing asynchronous completes while serve runs",
                      "HandlerNotSynchronous",
                      {{"route", std::string(pattern)}}};
}

// The text of a handler's result: a string as it is (its conversion to a
// string would give itself), a promise refused, anything else converted.
result<napi_value> result_text(napi_env env, napi_value returned, std::string_view pattern) {
    napi_valuetype type;
    NODE_API_TRY(napi_typeof(env, returned, &type));
    if (type == napi_string) return returned;
    if (TRY(is_thenable(env, returned))) return not_synchronous(pattern);
    napi_value text;
    NODE_API_TRY(napi_coerce_to_string(env, returned, &text));
    return text;
}

// Up to this many wildcard texts are passed from the stack: a handler's call
// allocates nothing of its own.
constexpr std::size_t arguments_on_stack = 8;

result<void> call_route_handler(napi_env env, napi_value handler, std::string_view pattern,
                                std::span<const std::string_view> captures, std::string& body) {
    handle_scope scope(env);
    NODE_API_TRY(scope.open());

    napi_value on_stack[arguments_on_stack];
    std::vector<napi_value> on_heap;
    napi_value* args = on_stack;
    if (captures.size() > arguments_on_stack) {
        on_heap.resize(captures.size());
        args = on_heap.data();
    }
    for (std::size_t i = 0; i < captures.size(); ++i) {
        NODE_API_TRY(
            napi_create_string_utf8(env, captures[i].data(), captures[i].size(), &args[i]));
    }

    napi_value receiver;
    // The one failure reported as a fixed status rather than the call's own.
    if (napi_get_undefined(env, &receiver) != napi_ok) {
        return call_error{status_generic_failure, "Get raw this failed"};
    }
    napi_value returned;
    NODE_API_TRY(napi_call_function(env, receiver, handler, captures.size(), args, &returned));
    napi_value text = TRY(result_text(env, returned, pattern));

    NODE_API_TRY(copy_string_utf8(env, text, body));
    // A handler's text ends at its first U+0000.
    body.resize(std::char_traits<char>::length(body.c_str()));
    if (auto fault = find_utf8_fault(body)) {
        return call_error{status_invalid_arg, describe_utf8_fault(*fault)};
    }
    return {};
}

result<void> call_listening_callback(napi_env env, napi_value function,
                                     const bound_address& address) {
    handle_scope scope(env);
    NODE_API_TRY(scope.open());

    napi_value object, host, port;
    NODE_API_TRY(napi_create_object(env, &object));
    NODE_API_TRY(napi_create_string_utf8(env, address.host.data(), address.host.size(), &host));
    NODE_API_TRY(napi_create_uint32(env, address.port, &port));
    NODE_API_TRY(napi_set_named_property(env, object, "host", host));
    NODE_API_TRY(napi_set_named_property(env, object, "port", port));

    napi_value receiver, returned;
    NODE_API_TRY(napi_get_undefined(env, &receiver));
    // What the function returns is not used.
    NODE_API_TRY(napi_call_function(env, receiver, function, 1, &object, &returned));
    return {};
}

// The JavaScript object of one record: { target, status, bytes, ms,
// refused }, every property present (undefined where there is nothing to
// tell), so that all records share one shape.
result<napi_value> record_object(napi_env env, const response_record& record) {
    napi_value object, target, status, bytes, ms, refused;
    NODE_API_TRY(napi_create_object(env, &object));
    NODE_API_TRY(napi_create_string_utf8(env, record.target.data(), record.target.size(), &target));
    if (record.status == 0) {
        NODE_API_TRY(napi_get_undefined(env, &status));
    } else {
        NODE_API_TRY(napi_create_int32(env, record.status, &status));
    }
    NODE_API_TRY(napi_create_double(env, static_cast<double>(record.bytes_sent), &bytes));
    NODE_API_TRY(napi_create_double(
        env, std::chrono::duration<double, std::milli>(record.took).count(), &ms));
    if (record.refused.empty()) {
        NODE_API_TRY(napi_get_undefined(env, &refused));
    } else {
        NODE_API_TRY(
            napi_create_string_utf8(env, record.refused.data(), record.refused.size(), &refused));
    }
    NODE_API_TRY(napi_set_named_property(env, object, "target", target));
    NODE_API_TRY(napi_set_named_property(env, object, "status", status));
    NODE_API_TRY(napi_set_named_property(env, object, "bytes", bytes));
    NODE_API_TRY(napi_set_named_property(env, object, "ms", ms));
    NODE_API_TRY(napi_set_named_property(env, object, "refused", refused));
    return object;
}

result<void> call_response_callback(napi_env env, napi_value function,
                                    const response_record& record) {
    handle_scope scope(env);
    NODE_API_TRY(scope.open());

    napi_value object = TRY(record_object(env, record));
    napi_value receiver, returned;
    NODE_API_TRY(napi_get_undefined(env, &receiver));
    // What the function returns is not used.
    NODE_API_TRY(napi_call_function(env, receiver, function, 1, &object, &returned));
    return {};
}

// Makes a batch's record objects from flat lists: objects built by the
// Node-API one property at a time cost several times what a literal in
// compiled JavaScript does, and a busy server makes one per connection.
constexpr std::string_view record_builder_source =
    "(function (targets, refusals, numbers) {\n"
    "  const records = new Array(targets.length);\n"
    "  for (let i = 0; i < targets.length; i++) {\n"
    "    const status = numbers[3 * i];\n"
    "    records[i] = { target: targets[i], status: status === 0 ? undefined : status,\n"
    "      bytes: numbers[3 * i + 1], ms: numbers[3 * i + 2], refused: refusals[i] };\n"
    "  }\n"
    "  return records;\n"
    "})";

result<void> call_records_callback(napi_env env, napi_value function, napi_value builder,
                                   std::span<const response_record> records) {
    handle_scope scope(env);
    NODE_API_TRY(scope.open());

    napi_value targets, refusals, buffer, numbers;
    NODE_API_TRY(napi_create_array_with_length(env, records.size(), &targets));
    NODE_API_TRY(napi_create_array(env, &refusals));
    void* data = nullptr;
    std::size_t count = records.size() * 3;
    NODE_API_TRY(napi_create_arraybuffer(env, count * sizeof(double), &data, &buffer));
    NODE_API_TRY(napi_create_typedarray(env, napi_float64_array, count, buffer, 0, &numbers));
    auto* number = static_cast<double*>(data);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const response_record& record = records[i];
        auto index = static_cast<uint32_t>(i);
        napi_value target;
        NODE_API_TRY(
            napi_create_string_utf8(env, record.target.data(), record.target.size(), &target));
        NODE_API_TRY(napi_set_element(env, targets, index, target));
        if (!record.refused.empty()) {
            napi_value refused;
            NODE_API_TRY(napi_create_string_utf8(env, record.refused.data(), record.refused.size(),
                                                 &refused));
            NODE_API_TRY(napi_set_element(env, refusals, index, refused));
        }
        number[3 * i] = record.status;
        number[3 * i + 1] = static_cast<double>(record.bytes_sent);
        number[3 * i + 2] = std::chrono::duration<double, std::milli>(record.took).count();
    }
    napi_value receiver, built, returned;
    NODE_API_TRY(napi_get_undefined(env, &receiver));
    const napi_value lists[] = {targets, refusals, numbers};
    NODE_API_TRY(napi_call_function(env, receiver, builder, 3, lists, &built));
    // What the function returns is not used.
    NODE_API_TRY(napi_call_function(env, receiver, function, 1, &built, &returned));
    return {};
}

}  // namespace

std::vector<route> make_routes(route_map map) {
    std::vector<route> routes;
    routes.reserve(map.entries.size());
    for (route_entry& entry : map.entries) {
        napi_env env = map.env;
        napi_value handler = entry.handler;
        std::string pattern = entry.pattern;
        routes.push_back(route{
            std::move(entry.pattern),
            [env, handler, pattern](std::span<const std::string_view> captures, std::string& body) {
                return call_route_handler(env, handler, pattern, captures, body);
            }});
    }
    return routes;
}

listening_callback make_listening_callback(napi_env env, napi_value function) {
    return [env, function](const bound_address& address) {
        return call_listening_callback(env, function, address);
    };
}

response_callback make_response_callback(napi_env env, napi_value function) {
    return [env, function](const response_record& record) {
        return call_response_callback(env, function, record);
    };
}

result<records_callback> make_records_callback(napi_env env, napi_value function) {
    napi_value source, builder;
    NODE_API_TRY(napi_create_string_utf8(env, record_builder_source.data(),
                                         record_builder_source.size(), &source));
    NODE_API_TRY(napi_run_script(env, source, &builder));
    return records_callback([env, function, builder](std::span<const response_record> records) {
        return call_records_callback(env, function, builder, records);
    });
}
