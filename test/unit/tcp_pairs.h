// Real TCP connections on 127.0.0.1 for the tests of the server loop and the
// staged close: a client, the server's accepted end, and what a peer sent
// until it closed.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

#include "unique_fd.h"

// A client connected to `listener` on 127.0.0.1 that has sent `first_bytes`.
inline unique_fd connect_client(const unique_fd& listener, std::string_view first_bytes = {}) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    EXPECT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    unique_fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (!first_bytes.empty()) {
        EXPECT_EQ(send(client.get(), first_bytes.data(), first_bytes.size(), 0),
                  ssize_t(first_bytes.size()));
    }
    return client;
}

// True when a connection waits on `listener` within `within`.
inline bool connection_waits(const unique_fd& listener, std::chrono::milliseconds within) {
    pollfd entry{listener.get(), POLLIN, 0};
    return poll(&entry, 1, static_cast<int>(within.count())) == 1;
}

// The next connection, as the server's accept gives it: one that never
// blocks.
inline unique_fd accept_next(const unique_fd& listener) {
    return unique_fd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
}

// A connected pair of TCP sockets on 127.0.0.1: the server's accepted end
// and the client's end, which sent `request` first.
struct tcp_pair {
    unique_fd accepted, client;
};

inline tcp_pair connect_pair(const unique_fd& listener, std::string_view request) {
    unique_fd client = connect_client(listener, request);
    return {accept_next(listener), std::move(client)};
}

// Everything the peer sends until it closes, and how the stream ended: 0 for
// an orderly close, else the error (ECONNRESET for a reset).
struct received {
    std::string bytes;
    int error = 0;
};

inline received read_to_end(const unique_fd& fd) {
    received all;
    char buffer[65536];
    for (;;) {
        ssize_t n = recv(fd.get(), buffer, sizeof buffer, 0);
        if (n > 0) {
            all.bytes.append(buffer, n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        all.error = n < 0 ? errno : 0;
        return all;
    }
}
