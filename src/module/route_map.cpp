#include "route_map.h"

#include <algorithm>
#include <cstring>

#include "../utf8.h"
#include "error_delivery.h"
#include "napi_string.h"

namespace {

// NAPI_TRY(call, reason): when the Node-API call fails, returns a call_error
// with its status and `reason` (built only then) from the enclosing function.
#define NAPI_TRY(call, reason)                                                               \
    do {                                                                                     \
        napi_status napi_try_status_ = (call);                                               \
        if (napi_try_status_ != napi_ok) return napi_call_error(napi_try_status_, (reason)); \
    } while (0)

result<std::vector<std::string>> read_property_names(napi_env env, napi_value object) {
    napi_value names;
    NAPI_TRY(napi_get_property_names(env, object, &names),
             "Failed to get property names of given object");
    bool is_array = false;
    NAPI_TRY(napi_is_array(env, names, &is_array), "Failed to check given napi value is array");
    if (!is_array) return call_error{status_invalid_arg, "Given napi value is not an array"};
    uint32_t count = 0;
    NAPI_TRY(napi_get_array_length(env, names, &count), "Failed to get Array length");

    std::vector<std::string> texts(count);
    for (uint32_t index = 0; index < count; ++index) {
        napi_value name;
        NAPI_TRY(napi_get_element(env, names, index, &name),
                 "Failed to get element with index `" + std::to_string(index) + "`");
        NAPI_TRY(copy_string_utf8(env, name, texts[index]),
                 "Failed to read a property name as a string");
        if (auto fault = find_utf8_fault(texts[index])) {
            return call_error{status_invalid_arg,
                              "Failed to read utf8 string, " + describe_utf8_fault(*fault)};
        }
    }
    return texts;
}

}  // namespace

result<route_map> read_route_map(napi_env env, napi_value object) {
    std::vector<std::string> names = TRY(read_property_names(env, object));
    route_map map{env, {}};
    for (std::string& name : names) {
        if (std::size_t zero = name.find('\0'); zero != std::string::npos) {
            return call_error{
                status_generic_failure,
                "nul byte found in provided data at position: " + std::to_string(zero)};
        }
        napi_value value;
        NAPI_TRY(napi_get_named_property(env, object, name.c_str(), &value),
                 "Failed to get property with field `" + name + "`");
        napi_valuetype type;
        NAPI_TRY(napi_typeof(env, value, &type), "");
        if (type == napi_undefined || type == napi_null) continue;

        auto same = [&](const route_entry& e) { return e.pattern == name; };
        if (auto found = std::find_if(map.entries.begin(), map.entries.end(), same);
            found != map.entries.end()) {
            found->handler = value;
        } else {
            map.entries.push_back(route_entry{std::move(name), value});
        }
    }
    return map;
}

napi_value serve_callback(napi_env env, napi_callback_info info) {
    auto run = [&]() -> call_error {
        size_t argc = 2;
        napi_value argv[2] = {nullptr, nullptr};
        napi_value receiver;
        napi_status status = napi_get_cb_info(env, info, &argc, argv, &receiver, nullptr);
        if (status != napi_ok) {
            return napi_call_error(status, "Failed to initialize napi function call.");
        }
        result<route_map> map = read_route_map(env, argv[0]);
        if (!map.ok()) return std::move(map).error();
        return run_server(make_routes(std::move(map).value()));
    };
    throw_call_error(env, run());
    return nullptr;
}
