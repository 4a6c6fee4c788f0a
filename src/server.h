// The server: the site scan, the listener and the loop that serves one
// connection at a time: read its request, choose the response
// (response_choice.h), send it, and close it in stages (closing.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access.h"
#include "call_error.h"
#include "deadlines.h"
#include "listen_address.h"
#include "request_target.h"
#include "response_choice.h"
#include "response_record.h"
#include "site_scan.h"
#include "sizes.h"
#include "unique_fd.h"

// The buffers of the stages of a connection, each owned by its stage and
// reused by the next connection.
struct request_scratch {  // reading the request
    char buffer[read_buffer_size];
    target_scanner scanner;
    std::string after_target;    // what was read after the target, when the head is read whole
    std::string decoded_target;  // the target, when it had to be decoded
};
struct response_scratch {  // choosing and sending the response
    std::vector<std::string_view> captures;
    std::string lookup;  // the paths a site stored by path is searched for
    std::string body;
    std::string route_error;  // the failure's text, when a route failed
};

// How a connection ended, as far as the loop cares.
enum class connection_end {
    answered,
    dropped,         // closed unanswered: a reset, a stalled or over-long request, ...
    dropped_silent,  // closed unanswered because it sent nothing at all
};

// A connection that sent nothing made no request (a browser's spare
// connection, say), and leaves no record.
constexpr bool leaves_record(connection_end end) {
    return end != connection_end::dropped_silent;
}

// How a connection ended, and what it was sent.
struct connection_outcome {
    connection_end end;
    int status = 0;                // of the response sent or begun (200, 301, 403, 404); 0 for none
    std::uint64_t bytes_sent = 0;  // of that response, whole or up to where it was given up on
    verdict refused = verdict::pass;  // why it was refused with a 403
    // For a 500: the route that failed, and the failure's text (in the
    // response scratch, until the next connection).
    std::string_view failed_route{};
    std::string_view route_error{};
    // The connection, answered and with its sending side shut down, to be
    // read to its end before it is closed (closing.h); empty when it is
    // closed already.
    unique_fd closing{};
};

// The listener as the connection in hand sees it: watched, to learn whether
// another connection waits its turn, and whether it holds back connections
// that have sent nothing (net::hold_idle_connections).
struct listener_state {
    int fd;
    bool holds_idle = false;
};

// Serves the one request of `connection` (one that never blocks, as
// net::accept_connection gives it) from the server's `inputs`
// (choose_response), refusing it with a 403 when their access rules say so
// (reading its whole head only then, or with a fallback page), and closes it
// or hands it back in its staged close (connection_outcome::closing). A
// failure of the connection alone (a reset, a stalled or over-long request,
// a client that stops reading) only drops it; the result fails only when the
// server itself must end (a route handler's failure not marked as the
// route's own, call_error::route_fault, which is answered with
// route_failed_response).
result<connection_outcome> handle_connection(unique_fd connection, const listener_state& listener,
                                             const server_inputs& inputs, request_scratch& request,
                                             response_scratch& response);

// Told where the server listens, once, after the listen and before the first
// accept; a failure it returns ends the server.
using listening_callback = std::function<result<void>(const bound_address&)>;

// Told of each connection that sent anything, after its close; a failure it
// returns ends the server.
using response_callback = std::function<result<void>(const response_record&)>;

// Told of records in batches (record_batch.h), in the order of their
// connections; a failure it returns ends the server.
using records_callback = std::function<result<void>(std::span<const response_record>)>;

// Where the server listens, and whom it tells that it does.
struct listen_settings {
    listen_address address = default_listen_address();
    listening_callback on_listening;  // may be empty: nobody is told
    access_rules access;              // by default no check at all
    response_callback on_response;    // may be empty: no record is made
    // How long no connection may be accepted for want of descriptors or
    // memory before the server ends with that error.
    std::chrono::milliseconds shortage_limit = deadlines::accept_shortage_limit;
    records_callback on_responses;  // may be empty: no batch is made
    site_rules site;                // how the site is stored and found, types and caching
    // What a route's own failure does (call_error::route_fault): ends the
    // server, or is answered with a 500 and told in the record. Read by
    // whoever makes the routes' handlers; the loop answers every failure
    // marked as the route's own.
    route_error_mode route_errors = route_error_mode::end;
};

// The listening socket on `address` (by default 0.0.0.0 with a port the
// system picks). One on an IPv6 address takes IPv4 clients too.
result<unique_fd> bind_listener(const listen_address& address = default_listen_address());

// Enters "static", stores its files, binds, tells the listening callback and
// serves for ever; returns only with the failure that ended it, after closing
// the listener.
call_error run_server(std::vector<route> routes, listen_settings settings = {});
