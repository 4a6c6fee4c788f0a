/*
 * Runs the same socket, poll and close operations through direct_call and through the C library
 * and requires equal results. A case in the table builds its own kernel objects, makes one call
 * picked by a bool, and boils the effect down to an outcome that can be compared. The first test
 * runs every case both ways and compares the two outcomes. The second times polls separately,
 * because an outcome does not record how long a call took.
 */
#include "direct_call.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/uio.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "unique_fd.h"

namespace {

// What a call gave: its value (for accept4, whether a descriptor came), the
// errno of a failure, and the bytes it read or the peer received.
struct outcome {
    long value;
    int error;
    std::string bytes;
    // Compares all three fields, so a right return value with a wrong errno still counts as a
    // difference.
    bool operator==(const outcome&) const = default;
};

// errno means something only after a failure, as a successful call may leave an older number in
// it. Storing 0 on success keeps such leftovers from making two equal results differ.
outcome outcome_of(long value, std::string bytes = {}) {
    return {value, value < 0 ? errno : 0, std::move(bytes)};
}

struct stream_pair {
    unique_fd ours, peer;
};

// Both ends are non-blocking, so a call with nothing to do fails at once instead of hanging the
// test.
stream_pair connected_pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    return {unique_fd(fds[0]), unique_fd(fds[1])};
}

// An empty string stands for nothing waiting, an ended stream and an error alike. One read of at
// most 64 bytes is enough for the short texts sent here.
std::string waiting_bytes(int fd) {
    char buffer[64];
    ssize_t count = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    return count > 0 ? std::string(buffer, static_cast<std::size_t>(count)) : std::string();
}

// A TCP listener on 127.0.0.1 whose accept never blocks.
unique_fd loopback_listener(bool listening = true) {
    unique_fd listener(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the kernel picks a free one and connect_to has to ask for it with
    // getsockname.
    EXPECT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Without listen the socket is bound but takes no connections, which gives accept4 its failing
    // case.
    if (listening) {
        EXPECT_EQ(listen(listener.get(), 4), 0);
    }
    return listener;
}

unique_fd connect_to(const unique_fd& listener) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    EXPECT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    // This socket blocks, so connect returns once the handshake is done. The kernel completes that
    // from the listener's queue without an accept, so the connection is already waiting when
    // accept4 is called.
    unique_fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    return client;
}

long received_into(bool direct, int fd, std::string& bytes) {
    char buffer[64];
    ssize_t count = direct ? direct_call::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)
                           : ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    // The end of the stream (0) and a failure (-1) leave the caller's string as it was.
    if (count > 0) bytes.assign(buffer, static_cast<std::size_t>(count));
    return count;
}

long sent(bool direct, int fd, std::string_view text) {
    // Without MSG_NOSIGNAL, sending to a peer that has gone would raise SIGPIPE, which by default
    // ends the test process before EPIPE can be compared.
    constexpr int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
    return direct ? direct_call::send(fd, text.data(), text.size(), flags)
                  : ::send(fd, text.data(), text.size(), flags);
}

long polled(bool direct, pollfd* entries, nfds_t count, int timeout_ms) {
    return direct ? direct_call::poll(entries, count, timeout_ms)
                  : ::poll(entries, count, timeout_ms);
}

// A descriptor that accept4 gave, as the server asks for it: non-blocking
// and closed on exec; 1 then, else the failure.
long accepted(bool direct, int listener) {
    int flags = SOCK_CLOEXEC | SOCK_NONBLOCK;
    int fd = direct ? direct_call::accept4(listener, nullptr, nullptr, flags)
                    : ::accept4(listener, nullptr, nullptr, flags);
    // Returns before any other call can change errno, which outcome_of reads next. A listener
    // passed as a temporary stays open until then, since it lives to the end of the caller's full
    // expression.
    if (fd < 0) return fd;
    unique_fd connection(fd);
    bool as_asked = (fcntl(fd, F_GETFL) & O_NONBLOCK) && (fcntl(fd, F_GETFD) & FD_CLOEXEC);
    // The descriptor's number may differ between the two runs, so only the state of its flags is
    // reported. A missing flag gives 0, which no failure gives, as those are negative.
    return as_asked ? 1 : 0;
}

// Each case makes its one call on kernel objects of its own, through the
// direct call or through the C library's function: both must give the same.
struct call_case {
    const char* name;
    outcome (*make)(bool direct);
};

// No expected values are written down: the C library's outcome is the reference.
const call_case cases[] = {
    {"recv with nothing waiting",
     [](bool direct) {
         auto pair = connected_pair();
         std::string bytes;
         return outcome_of(received_into(direct, pair.ours.get(), bytes), bytes);
     }},
    {"recv of waiting bytes",
     [](bool direct) {
         auto pair = connected_pair();
         EXPECT_EQ(::send(pair.peer.get(), "abc", 3, 0), 3);
         std::string bytes;
         return outcome_of(received_into(direct, pair.ours.get(), bytes), bytes);
     }},
    {"recv after the peer ended",
     [](bool direct) {
         auto pair = connected_pair();
         // With the peer closed, recv returns 0 with no error, unlike the -1 and EAGAIN of an open
         // but silent peer.
         pair.peer.reset();
         std::string bytes;
         return outcome_of(received_into(direct, pair.ours.get(), bytes), bytes);
     }},
    {"recv on no descriptor",
     [](bool direct) {
         std::string bytes;
         return outcome_of(received_into(direct, -1, bytes), bytes);
     }},
    {"send",
     [](bool direct) {
         auto pair = connected_pair();
         // The send stands in a statement of its own, so it is over before waiting_bytes looks at
         // the peer: 5 and "hello".
         long value = sent(direct, pair.ours.get(), "hello");
         return outcome_of(value, waiting_bytes(pair.peer.get()));
     }},
    {"send to a peer that has gone",
     [](bool direct) {
         auto pair = connected_pair();
         pair.peer.reset();
         return outcome_of(sent(direct, pair.ours.get(), "hello"));
     }},
    {"sendmsg of two parts",
     [](bool direct) {
         auto pair = connected_pair();
         char first[] = "ab", second[] = "cde";
         // The lengths leave out the terminating zeros, so one call sends 2 + 3 = 5 bytes and the
         // peer reads "abcde".
         iovec parts[] = {{first, 2}, {second, 3}};
         msghdr message{};
         message.msg_iov = parts;
         message.msg_iovlen = 2;
         constexpr int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
         long value = direct ? direct_call::sendmsg(pair.ours.get(), &message, flags)
                             : ::sendmsg(pair.ours.get(), &message, flags);
         return outcome_of(value, waiting_bytes(pair.peer.get()));
     }},
    {"accept4 of a waiting connection",
     [](bool direct) {
         unique_fd listener = loopback_listener();
         unique_fd client = connect_to(listener);
         return outcome_of(accepted(direct, listener.get()));
     }},
    {"accept4 with none waiting",
     [](bool direct) { return outcome_of(accepted(direct, loopback_listener().get())); }},
    {"accept4 on a socket that does not listen",
     [](bool direct) { return outcome_of(accepted(direct, loopback_listener(false).get())); }},
    {"poll finding input",
     [](bool direct) {
         auto pair = connected_pair();
         EXPECT_EQ(::send(pair.peer.get(), "x", 1, 0), 1);
         // Only the second entry has input, so the call returns 1 and the text is "0,1" where
         // POLLIN is 1. Results written to the wrong entry would show.
         pollfd entries[] = {{pair.peer.get(), POLLIN, 0}, {pair.ours.get(), POLLIN, 0}};
         long value = polled(direct, entries, 2, 1000);
         return outcome_of(
             value, std::to_string(entries[0].revents) + "," + std::to_string(entries[1].revents));
     }},
    {"poll with nothing ready and no time to wait",
     [](bool direct) {
         auto pair = connected_pair();
         pollfd entry{pair.ours.get(), POLLIN, 0};
         return outcome_of(polled(direct, &entry, 1, 0), std::to_string(entry.revents));
     }},
    {"poll passing over a negative descriptor",
     [](bool direct) {
         // poll ignores an entry with a negative descriptor and clears its revents: the outcome is
         // 0 and "0", not an error.
         pollfd entry{-1, POLLIN, 0};
         return outcome_of(polled(direct, &entry, 1, 0), std::to_string(entry.revents));
     }},
    {"close",
     [](bool direct) {
         // Held as a plain int because the call under test closes it; a unique_fd would close the
         // same number a second time.
         int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         return outcome_of(direct ? direct_call::close(fd) : ::close(fd));
     }},
    {"close of no descriptor",
     [](bool direct) { return outcome_of(direct ? direct_call::close(-1) : ::close(-1)); }},
};

TEST(direct_call, gives_what_the_c_library_gives_and_sets_errno_as_it_does) {
    for (const call_case& c : cases) {
        SCOPED_TRACE(c.name);
        outcome direct = c.make(true);
        outcome library = c.make(false);
        EXPECT_EQ(direct, library) << "direct " << direct.value << " errno " << direct.error
                                   << " \"" << direct.bytes << "\", C library " << library.value
                                   << " errno " << library.error << " \"" << library.bytes << "\"";
    }
}

// Where the kernel has ppoll alone (arm64), the limit passes as a timespec:
// a poll that finds nothing lasts at least its limit, seconds included.
TEST(direct_call, a_poll_that_finds_nothing_lasts_its_limit) {
    auto pair = connected_pair();
    // 30 ms needs only the nanoseconds of a timespec, while 1020 ms splits into 1 s and 20,000,000
    // ns. If the seconds were lost, the second poll would end after about 20 ms.
    for (int limit_ms : {30, 1020}) {
        SCOPED_TRACE(limit_ms);
        pollfd entry{pair.ours.get(), POLLIN, 0};
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(direct_call::poll(&entry, 1, limit_ms), 0);
        // Only the lower bound is checked, as a busy machine may wake the thread later.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(limit_ms));
    }
}

}  // namespace
