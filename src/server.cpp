#include "server.h"

#include <memory>
#include <optional>

#include "net.h"
#include "response.h"

namespace {

using clock_type = net::clock;

enum class read_outcome { drop, answer, answer_then_drain };

// True when `chunk`, the last bytes read, can be the end of a request without
// a body: a blank line ends it.
bool ends_request_head(std::string_view chunk) {
    return chunk.ends_with("\r\n\r\n");
}

// Reads until the scanner has the whole target, the client ends its side, or
// the request fails or passes `deadline`. Also tells whether the client may
// still be sending.
read_outcome read_target(int fd, clock_type::time_point deadline, connection_scratch& scratch) {
    target_scanner& scanner = scratch.scanner;
    scanner.reset();
    for (;;) {
        // Reading first and waiting only when nothing is there keeps the
        // common request, already waiting at the accept, to one call.
        auto received = net::receive_waiting(fd, scratch.buffer);
        if (!received.ok()) return read_outcome::drop;  // a reset
        std::optional<std::size_t> count = received.value();
        if (!count) {
            auto ready = net::wait_until_ready(fd, net::wanted::input, deadline);
            if (!ready.ok() || ready.value() == net::readiness::timed_out) {
                return read_outcome::drop;
            }
            continue;
        }
        if (*count == 0) return read_outcome::answer;  // the client ended its side: use what came
        std::string_view chunk(scratch.buffer, *count);
        auto state = scanner.feed(chunk);
        if (state == target_scanner::state::complete) {
            return ends_request_head(chunk) ? read_outcome::answer
                                            : read_outcome::answer_then_drain;
        }
        if (state == target_scanner::state::too_long) return read_outcome::drop;
    }
}

// Bytes that the client sent and the server never read turn the close into
// a reset, and a reset makes the client's system discard the response it
// has not yet handed over. So the sending side is closed first, letting the
// response end cleanly, and input is read and discarded until the client
// closes or drain_limit has passed.
void drain_then_close(unique_fd connection, connection_scratch& scratch) {
    int fd = connection.get();
    if (!net::shut_down_sending(fd).ok()) return;
    auto deadline = clock_type::now() + drain_limit;
    for (;;) {
        auto ready = net::wait_until_ready(fd, net::wanted::input, deadline);
        if (!ready.ok() || ready.value() == net::readiness::timed_out) return;
        auto received = net::receive_waiting(fd, scratch.buffer);
        if (!received.ok() || received.value() == std::size_t{0}) return;
    }
}

// True when the client sent more than the server read, so closing at once
// would reset the connection.
bool must_drain(int fd, read_outcome outcome) {
    if (outcome == read_outcome::answer_then_drain) return true;
    auto waiting = net::input_waiting(fd);
    return waiting.ok() && waiting.value();
}

const compiled_route* find_route(const std::vector<compiled_route>& routes, std::string_view target,
                                 std::vector<std::string_view>& captures) {
    if (routes.empty()) return nullptr;
    byte_set target_bytes(target);
    for (const compiled_route& r : routes)
        if (r.matcher.match(target, target_bytes, captures)) return &r;
    return nullptr;
}

// Tells the caller the address the listener is bound to: with port 0 this is
// the only way anyone learns which port the system picked.
result<void> announce_listening(int listener, const listening_callback& on_listening) {
    if (!on_listening) return {};
    sockaddr_storage bound = TRY(net::local_address(listener));
    std::optional<bound_address> described = describe_bound_address(bound);
    if (!described) return call_error{status_generic_failure, "invalid argument"};
    return on_listening(*described);
}

result<void> serve_forever(const std::vector<compiled_route>& routes,
                           const listen_settings& settings, site_index& index) {
    TRY(load_site(index));
    unique_fd listener = TRY(bind_listener(settings.address));
    TRY(announce_listening(listener.get(), settings.on_listening));
    auto scratch = std::make_unique<connection_scratch>();
    for (;;) {
        unique_fd connection = TRY(net::accept_connection(listener.get()));
        TRY(handle_connection(std::move(connection), routes, index, *scratch));
    }
}

}  // namespace

result<void> handle_connection(unique_fd connection, const std::vector<compiled_route>& routes,
                               const site_index& index, connection_scratch& scratch) {
    auto deadline = clock_type::now() + request_deadline;
    read_outcome outcome = read_target(connection.get(), deadline, scratch);
    if (outcome == read_outcome::drop) return {};
    std::string target = finish_request_target(scratch.scanner.target_bytes());

    std::string_view response;
    if (const compiled_route* r = find_route(routes, target, scratch.captures)) {
        std::string body = TRY(r->handler(scratch.captures));
        scratch.response.clear();
        append_response_header(scratch.response, content_headers_for_name(r->pattern));
        scratch.response.append(body);
        response = scratch.response;
    } else if (const stored_page* page = site_index_find(index, target)) {
        response = page->response;
    } else {
        response = not_found_response;
    }
    int fd = connection.get();
    if (net::send_all(fd, response, send_stall_limit).ok() && must_drain(fd, outcome)) {
        drain_then_close(std::move(connection), scratch);
    }
    return {};
}

result<unique_fd> bind_listener(const listen_address& address) {
    // IPv4 clients are taken on an IPv6 address too, so that "::" means every
    // address, as it does for Node's own servers; a specific IPv6 address
    // cannot be reached over IPv4 anyway, and an IPv4-mapped one
    // (::ffff:127.0.0.1) can only be bound this way.
    return net::listen_on(address.get(), address.length, 128, net::ipv4_clients::accepted);
}

call_error run_server(std::vector<route> routes, listen_settings settings) {
    std::vector<compiled_route> compiled(std::make_move_iterator(routes.begin()),
                                         std::make_move_iterator(routes.end()));
    routes.clear();
    site_index index;
    result<void> ended = serve_forever(compiled, settings, index);
    return std::move(ended).error();
}
