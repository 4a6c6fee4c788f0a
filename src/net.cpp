#include "net.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace net {

namespace {

// Accept errors after which the next connection is simply taken: a signal,
// and a connection that died while it waited in the queue. The listener
// itself is fine.
bool is_retried_accept_error(int error) {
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
        default: return false;
    }
}

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Milliseconds until `deadline` for poll, rounded up so that a wait never
// ends before it.
int milliseconds_until(clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

result<unique_fd> listen_on(const sockaddr* address, socklen_t length, int backlog,
                            ipv4_clients ipv4) {
    int fd = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return os_call_error(errno);
    unique_fd listener(fd);
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        return os_call_error(errno);
    }
    if (address->sa_family == AF_INET6) {
        int v6_only = ipv4 == ipv4_clients::refused ? 1 : 0;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only) != 0) {
            return os_call_error(errno);
        }
    }
    if (bind(fd, address, length) != 0 || listen(fd, backlog) != 0) return os_call_error(errno);
    return listener;
}

result<sockaddr_storage> local_address(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return os_call_error(errno);
    }
    return address;
}

result<unique_fd> accept_connection(int listener) {
    for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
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

result<readiness> wait_until_ready(int fd, wanted what, clock::time_point deadline) {
    short events = what == wanted::input ? POLLIN : POLLOUT;
    for (;;) {
        pollfd entry{fd, events, 0};
        int ready = poll(&entry, 1, milliseconds_until(deadline));
        if (ready > 0) return readiness::ready;
        if (ready == 0) {
            // poll counts in whole milliseconds; be sure the deadline passed.
            if (clock::now() >= deadline) return readiness::timed_out;
            continue;
        }
        if (errno != EINTR) return os_call_error(errno);
    }
}

result<std::optional<std::size_t>> receive_waiting(int fd, std::span<char> buffer) {
    for (;;) {
        ssize_t count = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (count >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(count));
        if (errno == EINTR) continue;
        if (would_block(errno)) return std::optional<std::size_t>();
        return os_call_error(errno);
    }
}

// The sends never block: a blocking send that times out after taking some
// bytes reports them as progress, so a socket timeout would let a client
// that stopped reading hold the server for several limits in a row.
result<void> send_all(int fd, std::string_view bytes, clock::duration stall_limit) {
    auto last_progress = clock::now();
    while (!bytes.empty()) {
        ssize_t count = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(count));
            last_progress = clock::now();
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && !would_block(errno)) return os_call_error(errno);  // EPIPE, ECONNRESET
        if (TRY(wait_until_ready(fd, wanted::room, last_progress + stall_limit)) ==
            readiness::timed_out) {
            return os_call_error(ETIMEDOUT);
        }
    }
    return {};
}

result<bool> input_waiting(int fd) {
    int count = 0;
    if (ioctl(fd, FIONREAD, &count) != 0) return os_call_error(errno);
    return count > 0;
}

result<void> shut_down_sending(int fd) {
    if (shutdown(fd, SHUT_WR) != 0) return os_call_error(errno);
    return {};
}

}  // namespace net
