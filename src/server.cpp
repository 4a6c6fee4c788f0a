#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <memory>

#include "response.h"

namespace {

using clock_type = std::chrono::steady_clock;

timeval to_timeval(clock_type::duration duration) {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
    if (micros < 1) micros = 1;  // zero would mean "wait for ever"
    timeval value{};
    value.tv_sec = static_cast<time_t>(micros / 1000000);
    value.tv_usec = static_cast<suseconds_t>(micros % 1000000);
    return value;
}

bool set_timeout(int fd, int option, clock_type::duration duration) {
    timeval value = to_timeval(duration);
    return setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0;
}

// Errors that accept reports for a connection that died while it waited in
// the queue; the listener itself is fine and the next connection is taken.
bool is_dead_connection_error(int error) {
    switch (error) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENOPROTOOPT:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
#ifdef ENONET
        case ENONET:
#endif
            return true;
        default:
            return false;
    }
}

// Reads until the scanner has the whole target, the client ends its side, or
// the request fails. Returns false when the connection must be dropped.
bool read_target(int fd, clock_type::time_point deadline, connection_scratch& scratch) {
    target_scanner& scanner = scratch.scanner;
    scanner.reset();
    bool first = true;
    for (;;) {
        if (!first) {
            // Later reads only get what is left of the deadline.
            auto left = deadline - clock_type::now();
            if (left <= clock_type::duration::zero()) return false;
            if (!set_timeout(fd, SO_RCVTIMEO, left)) return false;
        }
        first = false;
        ssize_t count = recv(fd, scratch.buffer, sizeof scratch.buffer, 0);
        if (count < 0) {
            if (errno == EINTR) continue;
            return false;  // reset, or the deadline passed (EAGAIN)
        }
        if (count == 0) return true;  // the client ended its side: use what came
        auto state = scanner.feed(std::string_view(scratch.buffer, static_cast<std::size_t>(count)));
        if (state == target_scanner::state::complete) return true;
        if (state == target_scanner::state::too_long) return false;
    }
}

// Waits until `fd` can take more bytes or `left` has passed. False on a
// timeout or a failure; true also when a signal cut the wait short.
bool wait_writable(int fd, clock_type::duration left) {
    auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd entry{fd, POLLOUT, 0};
    int ready = poll(&entry, 1, static_cast<int>(millis));
    if (ready < 0) return errno == EINTR;
    return ready > 0;
}

// Sends all of `bytes`. False when the client has gone or took nothing for
// send_stall_limit. The sends never block: a blocking send that times out
// after taking some bytes reports them as progress, so a socket timeout
// would let a client that stopped reading hold the server for several
// limits in a row.
bool send_all(int fd, std::string_view bytes) {
    auto last_progress = clock_type::now();
    while (!bytes.empty()) {
        ssize_t count = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(count));
            last_progress = clock_type::now();
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;  // EPIPE, ECONNRESET
        auto left = last_progress + send_stall_limit - clock_type::now();
        if (left <= clock_type::duration::zero() || !wait_writable(fd, left)) return false;
    }
    return true;
}

const compiled_route* find_route(const std::vector<compiled_route>& routes, std::string_view target,
                                 std::vector<std::string_view>& captures) {
    if (routes.empty()) return nullptr;
    byte_set target_bytes(target);
    for (const compiled_route& r : routes)
        if (r.matcher.match(target, target_bytes, captures)) return &r;
    return nullptr;
}

result<unique_fd> accept_connection(const unique_fd& listener) {
    for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        int fd = accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            int error = errno;
            // The listener carries the receive timeout that accepted sockets
            // inherit, and accept honours it too: a wait that runs out with
            // no client is no failure.
            if (error == EAGAIN || error == EWOULDBLOCK) continue;
            if (is_dead_connection_error(error)) continue;
            return os_call_error(error);
        }
        unique_fd connection(fd);
        if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) {
            return call_error{status_generic_failure, "invalid argument"};
        }
        return connection;
    }
}

result<void> serve_forever(const std::vector<compiled_route>& routes, site_index& index) {
    TRY(enter_content_root());
    TRY(scan_directory(".", index));
    unique_fd listener = TRY(bind_listener());
    auto scratch = std::make_unique<connection_scratch>();
    for (;;) {
        unique_fd connection = TRY(accept_connection(listener));
        TRY(handle_connection(std::move(connection), routes, index, *scratch));
    }
}

}  // namespace

result<void> handle_connection(unique_fd connection, const std::vector<compiled_route>& routes,
                               const site_index& index, connection_scratch& scratch) {
    auto deadline = clock_type::now() + request_deadline;
    if (!read_target(connection.get(), deadline, scratch)) return {};
    std::string target = finish_request_target(scratch.scanner.target_bytes());

    std::string_view response;
    if (const compiled_route* r = find_route(routes, target, scratch.captures)) {
        std::string body = TRY(r->handler(scratch.captures));
        scratch.response.clear();
        append_response_header(scratch.response, content_headers_for_target(r->pattern));
        scratch.response.append(body);
        response = scratch.response;
    } else if (const stored_page* page = site_index_find(index, target)) {
        response = page->response;
    } else {
        response = not_found_response;
    }
    send_all(connection.get(), response);
    return {};
}

result<unique_fd> bind_listener() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return os_call_error(errno);
    unique_fd listener(fd);

    int one = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = 0;
    bool ready = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
                 // Accepted sockets inherit these, so each connection is bounded
                 // without a system call of its own. Sends do not block (see
                 // send_all); the send limit only backs that up.
                 set_timeout(fd, SO_RCVTIMEO, request_deadline) &&
                 set_timeout(fd, SO_SNDTIMEO, send_stall_limit) &&
                 bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 listen(fd, 128) == 0;
    if (!ready) return os_call_error(errno);
    return listener;
}

call_error run_server(std::vector<route> routes) {
    std::vector<compiled_route> compiled(std::make_move_iterator(routes.begin()),
                                         std::make_move_iterator(routes.end()));
    routes.clear();
    site_index index;
    result<void> ended = serve_forever(compiled, index);
    return std::move(ended).error();
}
