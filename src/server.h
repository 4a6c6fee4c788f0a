// The server: site scan, listener and the one-connection-at-a-time loop.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "call_error.h"
#include "listen_address.h"
#include "request_target.h"
#include "route_match.h"
#include "site_index.h"
#include "unique_fd.h"

// A route's handler: given the wildcard texts, the response body, or the
// failure that ends the server.
using route_handler = std::function<result<std::string>(std::span<const std::string_view>)>;

struct route {
    std::string pattern;
    route_handler handler;
};

// How long a client may take to send its request target, from the accept.
inline constexpr std::chrono::seconds request_deadline{10};
// How long a response may wait for its client to take more of it.
inline constexpr std::chrono::seconds send_stall_limit{10};
// How long, once its response is sent, a client that was still sending may
// take to finish before its connection is closed anyway.
inline constexpr std::chrono::seconds drain_limit{1};

struct compiled_route {
    compiled_route(route r)
        : pattern(std::move(r.pattern)), matcher(pattern), handler(std::move(r.handler)) {}
    std::string pattern;
    route_matcher matcher;
    route_handler handler;
};

// Buffers that one connection uses and the next one reuses.
struct connection_scratch {
    char buffer[8192];
    target_scanner scanner;
    std::vector<std::string_view> captures;
    std::string response;
};

// Serves the one request of `connection` and closes it. A failure of the
// connection alone (a reset, a stalled or over-long request, a client that
// stops reading) only drops it; the result fails only when the server
// itself must end (a route handler's failure).
result<void> handle_connection(unique_fd connection, const std::vector<compiled_route>& routes,
                               const site_index& index, connection_scratch& scratch);

// Told where the server listens, once, after the listen and before the first
// accept; a failure it returns ends the server.
using listening_callback = std::function<result<void>(const bound_address&)>;

// Where the server listens, and whom it tells that it does.
struct listen_settings {
    listen_address address = default_listen_address();
    listening_callback on_listening;  // may be empty: nobody is told
};

// The listening socket on `address` (by default 0.0.0.0 with a port the
// system picks). One on an IPv6 address takes IPv4 clients too.
result<unique_fd> bind_listener(const listen_address& address = default_listen_address());

// Enters "static", stores its files, binds, tells the listening callback and
// serves for ever; returns only with the failure that ended it, after closing
// the listener.
call_error run_server(std::vector<route> routes, listen_settings settings = {});
