#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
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

// Accept errors after which the next connection is simply taken: a signal;
// the listener's receive timeout, which accepted sockets inherit and accept
// honours too, running out with no client; and a connection that died while
// it waited in the queue. The listener itself is fine.
bool is_retried_accept_error(int error) {
    switch (error) {
        case EINTR:
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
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
        default: return false;
    }
}

// Waits up to `left` for `events` on `fd`: poll's result, so 0 on a timeout
// and -1 with errno set on a failure or a signal.
int wait_for(int fd, short events, clock_type::duration left) {
    auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd entry{fd, events, 0};
    return poll(&entry, 1, static_cast<int>(millis));
}

// True when bytes the server has not read wait on the connection.
bool input_waiting(int fd) {
    int count = 0;
    return ioctl(fd, FIONREAD, &count) == 0 && count > 0;
}

enum class read_outcome { drop, answer, answer_then_drain };

// True when `chunk`, the last bytes read, can be the end of a request without
// a body: a blank line ends it.
bool ends_request_head(std::string_view chunk) {
    return chunk.ends_with("\r\n\r\n");
}

// Reads until the scanner has the whole target, the client ends its side, or
// the request fails. Also tells whether the client may still be sending.
read_outcome read_target(int fd, clock_type::time_point deadline, connection_scratch& scratch) {
    target_scanner& scanner = scratch.scanner;
    scanner.reset();
    bool first = true;
    for (;;) {
        if (!first) {
            // Later reads only get what is left of the deadline.
            auto left = deadline - clock_type::now();
            if (left <= clock_type::duration::zero()) return read_outcome::drop;
            if (!set_timeout(fd, SO_RCVTIMEO, left)) return read_outcome::drop;
        }
        first = false;
        ssize_t count = recv(fd, scratch.buffer, sizeof scratch.buffer, 0);
        if (count < 0) {
            if (errno == EINTR) continue;
            return read_outcome::drop;  // reset, or the deadline passed (EAGAIN)
        }
        if (count == 0) return read_outcome::answer;  // the client ended its side: use what came
        std::string_view chunk(scratch.buffer, static_cast<std::size_t>(count));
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
    if (shutdown(fd, SHUT_WR) != 0) return;
    auto deadline = clock_type::now() + drain_limit;
    for (;;) {
        auto left = deadline - clock_type::now();
        if (left <= clock_type::duration::zero()) return;
        int ready = wait_for(fd, POLLIN, left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        ssize_t count = recv(fd, scratch.buffer, sizeof scratch.buffer, MSG_DONTWAIT);
        if (count == 0) return;
        if (count < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return;
    }
}

// Waits until `fd` can take more bytes or `left` has passed. False on a
// timeout or a failure; true also when a signal cut the wait short.
bool wait_writable(int fd, clock_type::duration left) {
    int ready = wait_for(fd, POLLOUT, left);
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
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;  // EPIPE, ECONNRESET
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
            if (is_retried_accept_error(error)) continue;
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
    read_outcome outcome = read_target(connection.get(), deadline, scratch);
    if (outcome == read_outcome::drop) return {};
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
    bool sent = send_all(connection.get(), response);
    if (sent && (outcome == read_outcome::answer_then_drain || input_waiting(connection.get()))) {
        drain_then_close(std::move(connection), scratch);
    }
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
