// Calling the JavaScript functions serve was given: a route's handler for one
// request, onListening once, and onResponse or onResponses with the records.
#include "handler_call.h"

#include <chrono>
#include <optional>

#include "../access_key.h"
#include "../sizes.h"
#include "../utf8.h"
#include "napi_string.h"
#include "node_api_call.h"

namespace {

// NODE_API_OR_NOTHING(call): returns nothing from the enclosing function
// when the Node-API call fails.
#define NODE_API_OR_NOTHING(call)                   \
    do {                                            \
        if ((call) != napi_ok) return std::nullopt; \
    } while (0)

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

// What `function` returns when called with `arguments` and undefined as
// its `this`.
result<napi_value> call_function(napi_env env, napi_value function,
                                 std::span<const napi_value> arguments) {
    napi_value receiver, returned;
    NODE_API_TRY(napi_get_undefined(env, &receiver));
    NODE_API_TRY(
        napi_call_function(env, receiver, function, arguments.size(), arguments.data(), &returned));
    return returned;
}

// Calls one of the app's callbacks with its one argument; what it returns
// is not used.
result<void> tell(napi_env env, napi_value callback, napi_value argument) {
    napi_value ignored = TRY(call_function(env, callback, std::span(&argument, 1)));
    (void)ignored;
    return {};
}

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

// Whether a call that failed left an exception, which is then cleared. A
// call that fails with none pending was refused because no JavaScript can
// run any more: the thread is being stopped (a worker's terminate()).
bool took_exception(napi_env env) {
    bool pending = false;
    napi_value thrown;
    return napi_is_exception_pending(env, &pending) == napi_ok && pending &&
           napi_get_and_clear_last_exception(env, &thrown) == napi_ok;
}

// The text a record tells of a thrown value: String() of an Error's
// message, else of the value itself (String() names a symbol, where a
// conversion to text would throw). One that gives no text (a getter or a
// toString that throws) is told as such. Nothing when no JavaScript can run
// any more.
std::optional<std::string> thrown_text(napi_env env, napi_value thrown) {
    bool is_error = false;
    napi_value value = thrown, global, to_text, text;
    NODE_API_OR_NOTHING(napi_is_error(env, thrown, &is_error));
    NODE_API_OR_NOTHING(napi_get_global(env, &global));
    NODE_API_OR_NOTHING(napi_get_named_property(env, global, "String", &to_text));
    bool told = (!is_error || napi_get_named_property(env, thrown, "message", &value) == napi_ok) &&
                napi_call_function(env, global, to_text, 1, &value, &text) == napi_ok;
    if (!told) {
        if (!took_exception(env)) return std::nullopt;
        return std::string(is_error ? "an Error whose message cannot be read"
                                    : "a value that cannot be made text");
    }
    std::string copied;
    NODE_API_OR_NOTHING(copy_string_utf8(env, text, copied));
    return copied;
}

// The route's own failure, to be answered with a 500: the handler threw, or
// its result is a promise or could not be made text, or the route is no
// function. An exception it left pending is taken, so that JavaScript runs
// on. Any other failure (Node-API's own, or one with no exception, as when
// the thread is being stopped) is left as it is, and ends the server.
call_error as_route_fault(napi_env env, call_error failed, std::string_view pattern) {
    if (failed.status == status_pending_exception) {
        bool pending = false;
        napi_value thrown;
        if (napi_is_exception_pending(env, &pending) != napi_ok || !pending ||
            napi_get_and_clear_last_exception(env, &thrown) != napi_ok) {
            return failed;
        }
        std::optional<std::string> text = thrown_text(env, thrown);
        // What stops the thread surfaces as an exception too; the server
        // must end then, not answer.
        if (!text) return failed;
        failed.reason = std::move(*text);
    } else if (failed.code != "HandlerNotSynchronous") {
        return failed;
    }
    failed.route_fault = true;
    failed.properties = {{"route", std::string(pattern)}};
    return failed;
}

// The text of a handler's result other than a string: a promise refused,
// anything else converted.
result<napi_value> text_of_other(napi_env env, napi_value returned, std::string_view pattern) {
    if (TRY(is_thenable(env, returned))) return not_synchronous(pattern);
    napi_value text;
    NODE_API_TRY(napi_coerce_to_string(env, returned, &text));
    return text;
}

// Copies the text of a handler's result into `body`: a string as it is (its
// conversion to a string would give itself), anything else through
// text_of_other. A string, what nearly every handler returns, is told by
// the copy itself, which refuses anything else, so that it needs no look at
// the result's type of its own.
result<void> copy_result_text(napi_env env, napi_value returned, std::string_view pattern,
                              std::string& body) {
    napi_status copied = copy_string_utf8(env, returned, body);
    if (copied == napi_string_expected) {
        copied = copy_string_utf8(env, TRY(text_of_other(env, returned, pattern)), body);
    }
    NODE_API_TRY(copied);
    return {};
}

// The room for a handler's text of `length` bytes in which V8 copies it out
// in one pass. Its copy takes at once as many code units as fit with two
// bytes each to spare (three for a string of two-byte units), then goes on
// in ever smaller steps: a room of the text's size alone costs it some five
// instructions a byte more. A text has at least as many UTF-8 bytes as its
// string has code units. No more than the server keeps of a body from one
// request to the next.
std::size_t room_for_text(std::size_t length) {
    return length < kept_body_capacity / 3 ? 3 * length + 3 : kept_body_capacity;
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
    TRY(copy_result_text(env, returned, pattern, body));
    // For the next request's text, which is most often as long.
    if (body.capacity() < room_for_text(body.size())) body.reserve(room_for_text(body.size()));

    if (is_ascii_without_zero(body)) return {};
    // A handler's text ends at its first U+0000.
    body.resize(std::char_traits<char>::length(body.c_str()));
    if (auto fault = find_utf8_fault(body)) {
        return call_error{status_invalid_arg, describe_utf8_fault(*fault)};
    }
    return {};
}

result<void> call_listening_callback(napi_env env, napi_value function,
                                     const bound_address& address, const std::string& key) {
    handle_scope scope(env);
    NODE_API_TRY(scope.open());

    std::string opened = address_to_open(address);
    if (!key.empty()) opened += "?" + std::string(key_parameter) + "=" + key;
    napi_value object, host, port, url, token;
    NODE_API_TRY(napi_create_object(env, &object));
    NODE_API_TRY(napi_create_string_utf8(env, address.host.data(), address.host.size(), &host));
    NODE_API_TRY(napi_create_uint32(env, address.port, &port));
    NODE_API_TRY(napi_create_string_utf8(env, opened.data(), opened.size(), &url));
    if (key.empty()) {
        NODE_API_TRY(napi_get_undefined(env, &token));
    } else {
        NODE_API_TRY(napi_create_string_utf8(env, key.data(), key.size(), &token));
    }
    NODE_API_TRY(napi_set_named_property(env, object, "host", host));
    NODE_API_TRY(napi_set_named_property(env, object, "port", port));
    NODE_API_TRY(napi_set_named_property(env, object, "url", url));
    NODE_API_TRY(napi_set_named_property(env, object, "token", token));
    return tell(env, function, object);
}

// Makes record objects from flat lists, for onResponse and onResponses
// alike: objects built by the Node-API one property at a time cost several
// times what a literal in compiled JavaScript does, and a busy server makes
// one per connection.
constexpr std::string_view record_builder_source =
    "(function (targets, refusals, numbers, errors, routes) {\n"
    "  const records = new Array(targets.length);\n"
    "  for (let i = 0; i < targets.length; i++) {\n"
    "    const status = numbers[3 * i];\n"
    "    records[i] = { target: targets[i], status: status === 0 ? undefined : status,\n"
    "      bytes: numbers[3 * i + 1], ms: numbers[3 * i + 2], refused: refusals[i],\n"
    "      error: errors[i], route: routes[i] };\n"
    "  }\n"
    "  return records;\n"
    "})";

// The JavaScript objects of `records`, an array of { target, status, bytes,
// ms, refused, error, route }, every property present (undefined where there
// is nothing to tell), so that all records share one shape.
result<napi_value> record_objects(napi_env env, napi_value builder,
                                  std::span<const response_record> records) {
    napi_value targets, refusals, buffer, numbers, errors, routes;
    NODE_API_TRY(napi_create_array_with_length(env, records.size(), &targets));
    NODE_API_TRY(napi_create_array(env, &refusals));
    NODE_API_TRY(napi_create_array(env, &errors));
    NODE_API_TRY(napi_create_array(env, &routes));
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
        // Only a failed route's record has these: the lists stay sparse.
        if (tells_route_failure(record)) {
            napi_value error, route;
            NODE_API_TRY(
                napi_create_string_utf8(env, record.error.data(), record.error.size(), &error));
            NODE_API_TRY(
                napi_create_string_utf8(env, record.route.data(), record.route.size(), &route));
            NODE_API_TRY(napi_set_element(env, errors, index, error));
            NODE_API_TRY(napi_set_element(env, routes, index, route));
        }
        number[3 * i] = record.status;
        number[3 * i + 1] = static_cast<double>(record.bytes_sent);
        number[3 * i + 2] = std::chrono::duration<double, std::milli>(record.took).count();
    }
    const napi_value lists[] = {targets, refusals, numbers, errors, routes};
    return call_function(env, builder, lists);
}

result<void> call_response_callback(napi_env env, napi_value function, napi_value builder,
                                    const response_record& record) {
    handle_scope scope(env);
    NODE_API_TRY(scope.open());

    napi_value objects = TRY(record_objects(env, builder, std::span(&record, 1)));
    napi_value object;
    NODE_API_TRY(napi_get_element(env, objects, 0, &object));
    return tell(env, function, object);
}

result<void> call_records_callback(napi_env env, napi_value function, napi_value builder,
                                   std::span<const response_record> records) {
    handle_scope scope(env);
    NODE_API_TRY(scope.open());

    return tell(env, function, TRY(record_objects(env, builder, records)));
}

// The function that builds record objects (record_builder_source).
result<napi_value> make_record_builder(napi_env env) {
    napi_value source, builder;
    NODE_API_TRY(napi_create_string_utf8(env, record_builder_source.data(),
                                         record_builder_source.size(), &source));
    NODE_API_TRY(napi_run_script(env, source, &builder));
    return builder;
}

// The failure of a route whose value is no function, told when a request
// matches it.
call_error not_callable(std::string_view pattern, napi_valuetype type) {
    std::string_view kind = type == napi_object    ? "an object"
                            : type == napi_string  ? "a string"
                            : type == napi_number  ? "a number"
                            : type == napi_boolean ? "a boolean"
                            : type == napi_symbol  ? "a symbol"
                            : type == napi_bigint  ? "a bigint"
                                                   : "no function";
    return call_error{
        status_invalid_arg,
        "route \"" + std::string(pattern) + "\" is " + std::string(kind) + ", not a function",
        {},
        {{"route", std::string(pattern)}},
        true};
}

}  // namespace

std::vector<route> make_routes(route_map map, route_error_mode errors) {
    std::vector<route> routes;
    routes.reserve(map.entries.size());
    for (route_entry& entry : map.entries) {
        napi_env env = map.env;
        napi_value handler = entry.handler;
        std::string pattern = entry.pattern;
        route_handler call;
        napi_valuetype type = napi_function;
        if (errors == route_error_mode::end) {
            call = [env, handler, pattern](std::span<const std::string_view> captures,
                                           std::string& body) {
                return call_route_handler(env, handler, pattern, captures, body);
            };
        } else if (napi_typeof(env, handler, &type) == napi_ok && type != napi_function) {
            // A route's value stays as serve read it, so this is known now.
            call = [pattern, type](std::span<const std::string_view>,
                                   std::string&) -> result<void> {
                return not_callable(pattern, type);
            };
        } else {
            call = [env, handler, pattern](std::span<const std::string_view> captures,
                                           std::string& body) -> result<void> {
                result<void> made = call_route_handler(env, handler, pattern, captures, body);
                if (made.ok()) return made;
                return as_route_fault(env, std::move(made).error(), pattern);
            };
        }
        routes.push_back(route{std::move(entry.pattern), std::move(call)});
    }
    return routes;
}

listening_callback make_listening_callback(napi_env env, napi_value function, std::string key) {
    return [env, function, key = std::move(key)](const bound_address& address) {
        return call_listening_callback(env, function, address, key);
    };
}

result<response_callback> make_response_callback(napi_env env, napi_value function) {
    napi_value builder = TRY(make_record_builder(env));
    return response_callback([env, function, builder](const response_record& record) {
        return call_response_callback(env, function, builder, record);
    });
}

result<records_callback> make_records_callback(napi_env env, napi_value function) {
    napi_value builder = TRY(make_record_builder(env));
    return records_callback([env, function, builder](std::span<const response_record> records) {
        return call_records_callback(env, function, builder, records);
    });
}
