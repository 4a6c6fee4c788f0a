#include "serve_options.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../access_key.h"
#include "../listen_address.h"
#include "handler_call.h"
#include "napi_string.h"
#include "node_api_call.h"

namespace {

call_error invalid_option(std::string message) {
    return call_error{status_invalid_arg, std::move(message)};
}

// The type of `value`, as typeof tells it.
result<napi_valuetype> type_of(napi_env env, napi_value value) {
    napi_valuetype type;
    NODE_API_TRY(napi_typeof(env, value, &type));
    return type;
}

// How a message shows a value: a string quoted, a number or a boolean as
// JavaScript writes it, anything else by its kind (an array as one, since
// "not an object" would puzzle whoever passed a list). No code of the
// caller's runs: objects are never converted.
result<std::string> shown_value(napi_env env, napi_value value) {
    switch (TRY(type_of(env, value))) {
        case napi_undefined: return std::string("undefined");
        case napi_null: return std::string("null");
        case napi_boolean:
        case napi_number: {
            napi_value text;
            NODE_API_TRY(napi_coerce_to_string(env, value, &text));
            std::string shown;
            NODE_API_TRY(copy_string_utf8(env, text, shown));
            return shown;
        }
        case napi_string: {
            std::string text;
            NODE_API_TRY(copy_string_utf8(env, value, text));
            return quoted(text);
        }
        case napi_symbol: return std::string("a symbol");
        case napi_object: {
            bool is_array = false;
            NODE_API_TRY(napi_is_array(env, value, &is_array));
            return std::string(is_array ? "an array" : "an object");
        }
        case napi_function: return std::string("a function");
        case napi_external: return std::string("an external value");
        case napi_bigint: return std::string("a bigint");
    }
    return std::string("a value");
}

// The refusal of `value` for the option `name`: "<name> must be <must>, not
// <the value>" (or the failure to show the value).
call_error refused(napi_env env, napi_value value, std::string_view name, std::string_view must) {
    auto shown = shown_value(env, value);
    if (!shown.ok()) return std::move(shown).error();
    return invalid_option(std::string(name) + " must be " + std::string(must) + ", not " +
                          std::move(shown).value());
}

// The option's value, or nothing when it is undefined: left out.
result<std::optional<napi_value>> option_value(napi_env env, napi_value options, const char* name) {
    napi_value value;
    NODE_API_TRY(napi_get_named_property(env, options, name, &value));
    if (TRY(type_of(env, value)) == napi_undefined) return std::optional<napi_value>();
    return std::optional<napi_value>(value);
}

// What the options say, as each is read; the settings are made from it once
// all are.
struct given_options {
    std::string host{default_listen_host};
    std::uint16_t port = 0;
    std::optional<host_allowance> allowed_hosts;
    std::optional<cross_site_allowance> cross_site;
    listen_settings settings;
    const route_map* routes = nullptr;  // what allowCrossSite may name
    std::optional<napi_value> on_listening;
    // token: false (no key), true (a key made at the start) or the key.
    bool make_key = false;
    std::string key;
};

result<void> read_host(napi_env env, napi_value value, given_options& given) {
    bool is_string = TRY(type_of(env, value)) == napi_string;
    std::string host;
    if (is_string) NODE_API_TRY(copy_string_utf8(env, value, host));
    if (!is_string || !parse_listen_address(host, 0)) {
        return refused(env, value, "host", "an IP address literal or localhost");
    }
    given.host = std::move(host);
    return {};
}

result<void> read_port(napi_env env, napi_value value, given_options& given) {
    std::optional<std::uint16_t> port;
    if (TRY(type_of(env, value)) == napi_number) {
        double number = 0;
        NODE_API_TRY(napi_get_value_double(env, value, &number));
        port = port_from_number(number);
    }
    if (!port) return refused(env, value, "port", port_rule());
    given.port = *port;
    return {};
}

// Refuses `value` unless its type is `wanted`, naming the option `name`.
result<void> require_type(napi_env env, napi_value value, napi_valuetype wanted,
                          std::string_view name, std::string_view must) {
    if (TRY(type_of(env, value)) == wanted) return {};
    return refused(env, value, name, must);
}

result<void> require_function(napi_env env, napi_value value, const char* name) {
    return require_type(env, value, napi_function, name, "a function");
}

result<void> read_on_listening(napi_env env, napi_value value, given_options& given) {
    TRY(require_function(env, value, "onListening"));
    // Made once the key is known.
    given.on_listening = value;
    return {};
}

// The value is never shown: it may be a key, kept out of every message.
result<void> read_token(napi_env env, napi_value value, given_options& given) {
    napi_valuetype type = TRY(type_of(env, value));
    if (type == napi_boolean) {
        NODE_API_TRY(napi_get_value_bool(env, value, &given.make_key));
        return {};
    }
    std::string text;
    if (type == napi_string) NODE_API_TRY(copy_string_utf8(env, value, text));
    if (type != napi_string || !is_key_text(text)) return invalid_option(std::string(key_rule));
    given.key = std::move(text);
    return {};
}

result<void> read_on_response(napi_env env, napi_value value, given_options& given) {
    TRY(require_function(env, value, "onResponse"));
    given.settings.on_response = TRY(make_response_callback(env, value));
    return {};
}

result<void> read_on_responses(napi_env env, napi_value value, given_options& given) {
    TRY(require_function(env, value, "onResponses"));
    given.settings.on_responses = TRY(make_records_callback(env, value));
    return {};
}

result<void> read_file_addresses(napi_env env, napi_value value, given_options& given) {
    TRY(require_type(env, value, napi_boolean, "fileAddresses", "true or false"));
    NODE_API_TRY(napi_get_value_bool(env, value, &given.settings.site.file_addresses));
    return {};
}

// A string option whose value is one of `names`, each read as the value
// beside it.
template <class value_type, std::size_t count>
result<value_type> read_choice(napi_env env, napi_value value, const char* option,
                               const std::pair<std::string_view, value_type> (&names)[count]) {
    if (TRY(type_of(env, value)) == napi_string) {
        std::string text;
        NODE_API_TRY(copy_string_utf8(env, value, text));
        for (const auto& [name, chosen] : names)
            if (text == name) return chosen;
    }
    std::string must;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) must += i + 1 == count ? " or " : ", ";
        must += quoted(names[i].first);
    }
    return refused(env, value, option, must);
}

constexpr std::pair<std::string_view, cache_rule> cache_names[] = {
    {"immutable", cache_rule::immutable},
    {"revalidate", cache_rule::revalidate},
};

result<void> read_cache(napi_env env, napi_value value, given_options& given) {
    given.settings.site.content.cache = TRY(read_choice(env, value, "cache", cache_names));
    return {};
}

constexpr std::pair<std::string_view, type_table> types_names[] = {
    {"basic", type_table::basic},
    {"web", type_table::web},
};

result<void> read_types(napi_env env, napi_value value, given_options& given) {
    given.settings.site.content.types = TRY(read_choice(env, value, "types", types_names));
    return {};
}

// A page's path below static/, checked against the stored files once they
// are read (load_site).
result<std::string> read_page_path(napi_env env, napi_value value, const char* option) {
    std::string path;
    if (TRY(type_of(env, value)) == napi_string) NODE_API_TRY(copy_string_utf8(env, value, path));
    if (path.empty()) return refused(env, value, option, "the path of a file below static/");
    return path;
}

result<void> read_fallback(napi_env env, napi_value value, given_options& given) {
    given.settings.site.fallback = TRY(read_page_path(env, value, "fallback"));
    return {};
}

result<void> read_not_found(napi_env env, napi_value value, given_options& given) {
    given.settings.site.not_found = TRY(read_page_path(env, value, "notFound"));
    return {};
}

result<void> read_dot_files(napi_env env, napi_value value, given_options& given) {
    TRY(require_type(env, value, napi_boolean, "dotFiles", "true or false"));
    NODE_API_TRY(napi_get_value_bool(env, value, &given.settings.site.dot_files));
    return {};
}

constexpr std::pair<std::string_view, route_error_mode> route_error_names[] = {
    {"end", route_error_mode::end},
    {"answer", route_error_mode::answer},
};

result<void> read_route_errors(napi_env env, napi_value value, given_options& given) {
    given.settings.route_errors = TRY(read_choice(env, value, "routeErrors", route_error_names));
    return {};
}

// The entries of the array `value`, one per element, each a string made an
// entry by `entry_of` (nothing: refused); the first element refused fails,
// with "<option>[<index>] must be <what>, not <the element>".
template <class entry_function>
result<std::vector<std::string>> read_entries(napi_env env, napi_value value, const char* option,
                                              std::string_view what, entry_function entry_of) {
    std::vector<std::string> entries;
    uint32_t count = 0;
    NODE_API_TRY(napi_get_array_length(env, value, &count));
    for (uint32_t index = 0; index < count; ++index) {
        napi_value element;
        NODE_API_TRY(napi_get_element(env, value, index, &element));
        std::optional<std::string> entry;
        if (TRY(type_of(env, element)) == napi_string) {
            std::string text;
            NODE_API_TRY(copy_string_utf8(env, element, text));
            entry = entry_of(text);
        }
        if (!entry) {
            std::string name = std::string(option) + "[" + std::to_string(index) + "]";
            return refused(env, element, name, what);
        }
        entries.push_back(std::move(*entry));
    }
    return entries;
}

result<void> read_allowed_hosts(napi_env env, napi_value value, given_options& given) {
    bool is_array = false;
    NODE_API_TRY(napi_is_array(env, value, &is_array));
    if (TRY(type_of(env, value)) == napi_boolean) {
        bool flag = false;
        NODE_API_TRY(napi_get_value_bool(env, value, &flag));
        if (flag) {
            given.allowed_hosts = host_allowance{false, {}};
            return {};
        }
    }
    if (!is_array) return refused(env, value, "allowedHosts", "true or an array of host names");
    host_allowance allowance{true, {}};
    allowance.names = TRY(read_entries(
        env, value, "allowedHosts",
        "a host name such as \"example.test\" or \".example.test\" (it and every name below it)",
        [](const std::string& name) { return allowed_host_entry(name); }));
    given.allowed_hosts = std::move(allowance);
    return {};
}

bool is_route_pattern(const route_map& routes, std::string_view text) {
    return std::any_of(routes.entries.begin(), routes.entries.end(),
                       [&](const route_entry& entry) { return entry.pattern == text; });
}

// true, false, or the patterns of the routes that pages of other sites may
// open; a pattern that is no route's is refused, since a misspelt one would
// leave the route it meant shut without a word.
result<void> read_allow_cross_site(napi_env env, napi_value value, given_options& given) {
    bool is_array = false;
    NODE_API_TRY(napi_is_array(env, value, &is_array));
    if (TRY(type_of(env, value)) == napi_boolean) {
        bool flag = false;
        NODE_API_TRY(napi_get_value_bool(env, value, &flag));
        given.cross_site = cross_site_allowance{!flag, {}};
        return {};
    }
    if (!is_array) {
        return refused(env, value, "allowCrossSite", "true, false or an array of route patterns");
    }
    cross_site_allowance allowance{true, {}};
    allowance.routes =
        TRY(read_entries(env, value, "allowCrossSite", "the pattern of a route",
                         [&](const std::string& pattern) -> std::optional<std::string> {
                             if (!is_route_pattern(*given.routes, pattern)) return std::nullopt;
                             return pattern;
                         }));
    given.cross_site = std::move(allowance);
    return {};
}

struct serve_option {
    const char* name;
    // Checks the value (never undefined: that is left out) and records it.
    result<void> (*read)(napi_env env, napi_value value, given_options& given);
};

// Every option, in the order they are read and checked: a value is checked
// before the next option is looked at, so the first wrong one is reported.
constexpr serve_option serve_options[] = {
    {"host", read_host},
    {"port", read_port},
    {"onListening", read_on_listening},
    {"allowedHosts", read_allowed_hosts},
    {"allowCrossSite", read_allow_cross_site},
    {"token", read_token},
    {"onResponse", read_on_response},
    {"onResponses", read_on_responses},
    {"fileAddresses", read_file_addresses},
    {"cache", read_cache},
    {"types", read_types},
    {"fallback", read_fallback},
    {"notFound", read_not_found},
    {"routeErrors", read_route_errors},
    {"dotFiles", read_dot_files},
};

// "host, port and onListening": the names of the table, as a message lists them.
std::string option_list() {
    std::string list;
    constexpr std::size_t count = std::size(serve_options);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) list += i + 1 == count ? " and " : ", ";
        list += serve_options[i].name;
    }
    return list;
}

bool is_option_name(std::string_view name) {
    return std::any_of(std::begin(serve_options), std::end(serve_options),
                       [&](const serve_option& option) { return name == option.name; });
}

// Fails on the first property name that is no option: a misspelt option
// left unnoticed could publish the server where it was not meant to be.
result<void> refuse_unknown_options(napi_env env, napi_value options) {
    napi_value names;
    NODE_API_TRY(napi_get_property_names(env, options, &names));
    uint32_t count = 0;
    NODE_API_TRY(napi_get_array_length(env, names, &count));
    for (uint32_t index = 0; index < count; ++index) {
        napi_value name_value;
        NODE_API_TRY(napi_get_element(env, names, index, &name_value));
        std::string name;
        NODE_API_TRY(copy_string_utf8(env, name_value, name));
        if (!is_option_name(name)) {
            return invalid_option("unknown option " + quoted(name) + ": the options are " +
                                  option_list());
        }
    }
    return {};
}

}  // namespace

result<listen_settings> read_serve_options(napi_env env, napi_value options,
                                           const route_map& routes) {
    napi_valuetype type = TRY(type_of(env, options));
    if (type == napi_undefined) return listen_settings{};
    if (type != napi_object) return refused(env, options, "options", "an object or undefined");
    TRY(refuse_unknown_options(env, options));

    given_options given;
    given.routes = &routes;
    for (const serve_option& option : serve_options) {
        if (auto value = TRY(option_value(env, options, option.name))) {
            TRY(option.read(env, *value, given));
        }
    }
    bool keyed = given.make_key || !given.key.empty();
    if (keyed && given.cross_site && !given.cross_site->checked) {
        return invalid_option(
            "allowCrossSite cannot be true with a token: every page of any site could then run "
            "the routes; name the routes that other sites may open instead (an array of their "
            "patterns)");
    }
    if (given.make_key) given.key = TRY(make_key());
    if (given.on_listening)
        given.settings.on_listening = make_listening_callback(env, *given.on_listening, given.key);
    // The host was checked when it was read.
    given.settings.address = *parse_listen_address(given.host, given.port);
    given.settings.access = access_rules_for(given.settings.address, std::move(given.allowed_hosts),
                                             std::move(given.cross_site), std::move(given.key));
    return std::move(given.settings);
}
