#include "net.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <ctime>
#include <limits>

#include "direct_call.h"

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

// Accept errors that say the process or the system lacks descriptors or
// memory at this moment; they pass when something is closed or freed.
bool is_resource_shortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Milliseconds until `deadline` for poll, rounded up so that a wait never
// ends before it.
int milliseconds_until(clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
    // A deadline beyond what poll can count (none at all: the end of time)
    // is waited for in the longest steps it takes.
    constexpr int longest = std::numeric_limits<int>::max();
    return left <= 0 ? 0 : left >= longest ? longest : static_cast<int>(left);
}

// The failures of the calls that move a request's or a response's bytes,
// made out of line: a result holding a call_error takes many instructions to
// build, and these calls seldom fail.
[[gnu::cold, gnu::noinline]] result<std::optional<std::size_t>> transfer_failure(int error) {
    return os_call_error(error);
}

[[gnu::cold, gnu::noinline]] result<accepted> accept_failure(int error) {
    return os_call_error(error);
}

[[gnu::cold, gnu::noinline]] result<void> shutdown_failure(int error) {
    return os_call_error(error);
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

// The system's TCP_DEFER_ACCEPT: the last step of a handshake without bytes
// is ignored, and the connection reaches accept with its first bytes, or
// when the hold (counted in repeats of the handshake's last step) runs out.
result<void> hold_idle_connections(int listener, std::chrono::seconds hold) {
#ifdef TCP_DEFER_ACCEPT
    int seconds = static_cast<int>(hold.count());
    if (setsockopt(listener, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) != 0) {
        return os_call_error(errno);
    }
#else
    (void)listener;
    (void)hold;
#endif
    return {};
}

result<void> limit_accept_wait(int listener, std::chrono::milliseconds limit) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(limit - seconds);
    timeval wait{static_cast<time_t>(seconds.count()), static_cast<suseconds_t>(micros.count())};
    // Accepted sockets inherit it (net.h): harmless while no connection is
    // read by a blocking call.
    if (setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
        return os_call_error(errno);
    }
    return {};
}

result<sockaddr_storage> local_address(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return os_call_error(errno);
    }
    return address;
}

result<accepted> accept_connection(int listener) {
    for (;;) {
        // The peer's address is not asked: the listener is TCP's, and no
        // rule of the server reads it.
        int fd = direct_call::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) [[unlikely]] {
            int error = errno;
            if (would_block(error)) return accepted{unique_fd(), 0, true};
            if (is_retried_accept_error(error)) continue;
            if (is_resource_shortage(error)) return accepted{unique_fd(), error};
            return accept_failure(error);
        }
        return accepted{unique_fd(fd)};
    }
}

result<ready_set> wait_until_ready(std::span<const watch> watches, clock::time_point deadline) {
    assert(watches.size() <= max_watches);
    pollfd entries[max_watches];
    for (std::size_t i = 0; i < watches.size(); ++i) {
        short events = watches[i].what == wanted::input ? POLLIN : POLLOUT;
        entries[i] = pollfd{watches[i].fd, events, 0};
    }
    for (;;) {
        int ready = direct_call::poll(entries, watches.size(), milliseconds_until(deadline));
        if (ready > 0) {
            // An error or hang-up counts as ready: the next call on the
            // descriptor reports it.
            ready_set found;
            for (std::size_t i = 0; i < watches.size(); ++i)
                if (entries[i].revents != 0) found.add(i);
            return found;
        }
        if (ready == 0) {
            // poll counts in whole milliseconds; be sure the deadline passed.
            if (clock::now() >= deadline) return ready_set{};
            continue;
        }
        if (errno != EINTR) return os_call_error(errno);
    }
}

result<std::optional<std::size_t>> receive_waiting(int fd, std::span<char> buffer) {
    for (;;) {
        ssize_t count = direct_call::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (count >= 0) [[likely]]
            return std::optional<std::size_t>(static_cast<std::size_t>(count));
        if (errno == EINTR) continue;
        if (would_block(errno)) return std::optional<std::size_t>();
        return transfer_failure(errno);
    }
}

// The sends never block: a blocking send that times out after taking some
// bytes reports them as progress, so a socket timeout would let a client
// that stopped reading hold the server for several limits in a row. One
// call takes a header and a body together, so neither is copied to join
// them and a small response still leaves in one segment.
result<std::optional<std::size_t>> send_waiting(int fd, std::span<const std::string_view> parts) {
    constexpr std::size_t max_parts = 4;
    assert(parts.size() <= max_parts);
    iovec vectors[max_parts];
    for (std::size_t i = 0; i < parts.size(); ++i)
        vectors[i] = iovec{const_cast<char*>(parts[i].data()), parts[i].size()};
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = parts.size();
    // MSG_MORE holds a last segment short of full until the end of sending
    // (net.h): the response's end then leaves in it, one segment where
    // there would be two, and the client is woken once.
    constexpr int flags = MSG_NOSIGNAL | MSG_DONTWAIT | MSG_MORE;
    for (;;) {
        // One part takes the plainer call, which need not read a message.
        ssize_t count = parts.size() == 1
                            ? direct_call::send(fd, parts[0].data(), parts[0].size(), flags)
                            : direct_call::sendmsg(fd, &message, flags);
        if (count >= 0) [[likely]]
            return std::optional<std::size_t>(static_cast<std::size_t>(count));
        if (errno == EINTR) continue;
        if (would_block(errno)) return std::optional<std::size_t>();
        return transfer_failure(errno);  // EPIPE, ECONNRESET
    }
}

result<std::optional<std::size_t>> send_file_waiting(int fd, int file, std::uint64_t& offset,
                                                     std::uint64_t length) {
    // Linux moves at most this much in one call.
    constexpr std::uint64_t largest_send = 0x7ffff000;
    off_t from = static_cast<off_t>(offset);  // 64 bits wide on 32-bit targets too
    std::size_t wanted = static_cast<std::size_t>(std::min(length, largest_send));
    for (;;) {
        ssize_t count = sendfile(fd, file, &from, wanted);
        if (count > 0) {
            offset = static_cast<std::uint64_t>(from);
            return std::optional<std::size_t>(static_cast<std::size_t>(count));
        }
        if (count == 0) return transfer_failure(EIO);  // the file ends before the response does
        if (errno == EINTR) continue;
        if (would_block(errno)) return std::optional<std::size_t>();
        return transfer_failure(errno);  // EPIPE, ECONNRESET
    }
}

broken_pipe_guard::broken_pipe_guard() {
    struct sigaction action {};
    if (sigaction(SIGPIPE, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) return;
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &pipe_only, &previous_) != 0) return;
    // Blocked already, it is the thread's own to take or leave.
    blocked_ = sigismember(&previous_, SIGPIPE) != 1;
}

broken_pipe_guard::~broken_pipe_guard() {
    if (!blocked_) return;
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        const timespec now{0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

// A repeat of the handshake's last step is counted among the connection's
// retransmissions.
result<connection_history> history_of(int fd) {
    connection_history history;
#ifdef TCP_INFO
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return os_call_error(errno);
    // qemu's user-mode emulation, for one, passes on only the first four bytes.
    if (length < offsetof(tcp_info, tcpi_total_retrans) + sizeof info.tcpi_total_retrans) {
        return history;
    }
    history.known = true;
    history.since_last_input = std::chrono::duration_cast<clock::duration>(
        std::chrono::milliseconds(info.tcpi_last_data_recv));
    history.since_last_ack = std::chrono::duration_cast<clock::duration>(
        std::chrono::milliseconds(info.tcpi_last_ack_recv));
    history.handshake_repeated = info.tcpi_total_retrans > 0;
#else
    (void)fd;
#endif
    return history;
}

// Its first byte, so qemu's user-mode emulation passes it on too.
result<std::optional<std::uint8_t>> tcp_state_of(int fd) {
#ifdef TCP_INFO
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return os_call_error(errno);
    if (length < sizeof info.tcpi_state) return std::optional<std::uint8_t>();
    return std::optional<std::uint8_t>(info.tcpi_state);
#else
    (void)fd;
    return std::optional<std::uint8_t>();
#endif
}

result<std::uint32_t> unacknowledged_of(int fd) {
    int count = 0;
    if (ioctl(fd, TIOCOUTQ, &count) != 0) return os_call_error(errno);
    return static_cast<std::uint32_t>(count);
}

result<bool> input_waiting(int fd) {
    int count = 0;
    if (ioctl(fd, FIONREAD, &count) != 0) return os_call_error(errno);
    return count > 0;
}

result<void> shut_down_sending(int fd) {
    if (shutdown(fd, SHUT_WR) != 0) [[unlikely]]
        return shutdown_failure(errno);
    return {};
}

// A linger time of zero makes the close send a reset and drop what is still
// queued. When the option cannot be set the close is an ordinary one; there
// is nothing better left to do with the connection.
void abort_connection(unique_fd connection) {
    linger reset{1, 0};
    (void)setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

}  // namespace net
