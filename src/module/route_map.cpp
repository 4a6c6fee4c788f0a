/*
 * Turns the route object into an ordered list of patterns and handlers. The property names are all
 * copied and checked as UTF-8 first; then each value is fetched by its name, and the first failure
 * ends the read without a partial map. Handlers stay raw napi_value handles, good only while the
 * handle scope they were made in is open.
 */
#include "route_map.h"

#include <algorithm>
#include <cstring>

#include "../utf8.h"
#include "napi_string.h"
#include "node_api_call.h"

namespace {

result<std::vector<std::string>> read_property_names(napi_env env, napi_value object) {
    napi_value names;
    NODE_API_TRY(napi_get_property_names(env, object, &names),
                 "Failed to get property names of given object");
    bool is_array = false;
    NODE_API_TRY(napi_is_array(env, names, &is_array), "Failed to check given napi value is array");
    if (!is_array) return call_error{status_invalid_arg, "Given napi value is not an array"};
    uint32_t count = 0;
    NODE_API_TRY(napi_get_array_length(env, names, &count), "Failed to get Array length");

    std::vector<std::string> texts(count);
    for (uint32_t index = 0; index < count; ++index) {
        napi_value name;
        NODE_API_TRY(napi_get_element(env, names, index, &name),
                     "Failed to get element with index `" + std::to_string(index) + "`");
        NODE_API_TRY(copy_string_utf8(env, name, texts[index]),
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
        // The lookup below takes a zero-terminated name, so "/a", a zero byte and "b" would be
        // looked up as "/a" and give another property's value.
        if (std::size_t zero = name.find('\0'); zero != std::string::npos) {
            return call_error{
                status_generic_failure,
                "nul byte found in provided data at position: " + std::to_string(zero)};
        }
        napi_value value;
        // A getter on the route object runs here; if it throws, the status is a pending exception,
        // and throw_call_error leaves that exception for the caller.
        NODE_API_TRY(napi_get_named_property(env, object, name.c_str(), &value),
                     "Failed to get property with field `" + name + "`");
        napi_valuetype type;
        NODE_API_TRY(napi_typeof(env, value, &type));
        if (type == napi_undefined || type == napi_null) continue;

        // for...in never lists a name twice, but two names can give the same
        // UTF-8 text: a lone surrogate reads as U+FFFD, like U+FFFD itself.
        // Such a pattern keeps its first place, with the value found under
        // that text.
        auto same = [&](const route_entry& e) { return e.pattern == name; };
        if (auto found = std::find_if(map.entries.begin(), map.entries.end(), same);
            found != map.entries.end()) {
            found->handler = value;
        } else {
            // The name is moved only now, after the search, because `same` compares against it by
            // reference.
            map.entries.push_back(route_entry{std::move(name), value});
        }
    }
    return map;
}
