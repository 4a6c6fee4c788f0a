#include "memory_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "net.h"

namespace {

// Everything in `file` from `offset`, read without moving its position.
std::string read_at(const unique_fd& file, off_t offset, std::size_t length) {
    std::string bytes(length, '\0');
    ssize_t count = pread(file.get(), bytes.data(), length, offset);
    bytes.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    return bytes;
}

// A temporary file holding `contents`, deleted at once: only the descriptor
// names it.
unique_fd temporary_file(const std::string& contents) {
    char pattern[] = "/tmp/memory-file-XXXXXX";
    unique_fd file(mkstemp(pattern));
    unlink(pattern);
    EXPECT_EQ(write(file.get(), contents.data(), contents.size()), ssize_t(contents.size()));
    return file;
}

// Position-dependent bytes, so that a shifted or repeated piece shows.
std::string numbered(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>('!' + (i * 7 + i / 4093) % 90);
    return bytes;
}

TEST(memory_file, takes_bytes_and_whole_files_one_after_another) {
    result<unique_fd> made = memory_file::create("test");
    ASSERT_TRUE(made.ok()) << made.error().reason;
    const unique_fd& file = made.value();
    EXPECT_EQ(fcntl(file.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    const std::string large = numbered(3 * 1024 * 1024 + 5);
    unique_fd source = temporary_file(large);
    ASSERT_EQ(lseek(source.get(), 10, SEEK_SET), 10);  // the copy starts at 0 all the same
    ASSERT_TRUE(memory_file::append_bytes(file, "head:").ok());
    struct copy_case {
        const char* name;
        std::size_t expected;  // the size the file was said to have
    };
    // A file that grew since its size was taken is copied to its end; one
    // that shrank, to its end too.
    const copy_case cases[] = {{"its size", large.size()}, {"grown", 100}, {"shrunk", 5 << 20}};
    std::string whole = "head:";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        result<std::uint64_t> copied = memory_file::append_file(file, source, c.expected);
        ASSERT_TRUE(copied.ok()) << copied.error().reason;
        EXPECT_EQ(copied.value(), large.size());
        whole += large;
    }
    EXPECT_EQ(lseek(source.get(), 0, SEEK_CUR), 10);
    EXPECT_TRUE(read_at(file, 0, whole.size() + 1) == whole);

    ASSERT_TRUE(memory_file::truncate(file, 5).ok());
    EXPECT_EQ(read_at(file, 0, whole.size()), "head:");
}

// Once sealed, no descriptor of the file changes its bytes or size: not the
// one it was made with, nor one opened anew through /proc, as another
// process of the user would; and the seals themselves stay.
TEST(memory_file, sealed_takes_no_write_through_any_descriptor) {
    result<unique_fd> made = memory_file::create("test");
    ASSERT_TRUE(made.ok()) << made.error().reason;
    const unique_fd& file = made.value();
    ASSERT_TRUE(memory_file::append_bytes(file, "page").ok());
    ASSERT_TRUE(memory_file::seal(file).ok());
    EXPECT_EQ(fcntl(file.get(), F_GET_SEALS),
              F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);

    std::string path = "/proc/self/fd/" + std::to_string(file.get());
    unique_fd reopened(open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(reopened.get(), 0) << errno;
    for (int fd : {file.get(), reopened.get()}) {
        SCOPED_TRACE(fd == file.get() ? "its own descriptor" : "opened through /proc");
        EXPECT_EQ(pwrite(fd, "<script>", 8, 0), -1);
        EXPECT_EQ(errno, EPERM);
        EXPECT_EQ(ftruncate(fd, 2), -1);
        EXPECT_EQ(ftruncate(fd, 100), -1);
        EXPECT_EQ(fcntl(fd, F_ADD_SEALS, 0), -1);
    }
    EXPECT_FALSE(memory_file::append_bytes(file, "more").ok());
    EXPECT_FALSE(memory_file::seal(file).ok());  // the seals are sealed too
    EXPECT_EQ(read_at(file, 0, 100), "page");
}

// Clears a SIGPIPE pending for this thread, if any.
void take_pending_sigpipe() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &now) > 0) {
    }
}

bool sigpipe_is(int (*query)(sigset_t*)) {
    sigset_t set;
    sigemptyset(&set);
    EXPECT_EQ(query(&set), 0);
    return sigismember(&set, SIGPIPE) == 1;
}

int current_mask(sigset_t* set) {
    return pthread_sigmask(SIG_BLOCK, nullptr, set);
}

// A send from a memory file to a stream whose reader has gone fails with
// EPIPE and raises SIGPIPE, which by default ends the process: under the
// guard the process lives, and no signal is left pending or blocked that
// was not before.
TEST(broken_pipe_guard, a_send_to_a_vanished_peer_leaves_no_signal_behind) {
    result<unique_fd> made = memory_file::create("test");
    ASSERT_TRUE(made.ok());
    ASSERT_TRUE(memory_file::append_bytes(made.value(), numbered(65536)).ok());
    struct guard_case {
        const char* name;
        void (*disposition)(int);
        bool blocked_before;
    };
    const guard_case cases[] = {
        {"SIGPIPE's default action", SIG_DFL, false},
        {"SIGPIPE ignored", SIG_IGN, false},
        {"SIGPIPE blocked by the thread already: it stays so, and pending", SIG_DFL, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        signal(SIGPIPE, c.disposition);
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        if (c.blocked_before) pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        unique_fd sender(pair[0]);
        close(pair[1]);
        ASSERT_EQ(fcntl(sender.get(), F_SETFL, O_NONBLOCK), 0);  // as an accepted connection
        {
            net::broken_pipe_guard guard;
            std::uint64_t offset = 0;
            result<std::optional<std::size_t>> sent =
                net::send_file_waiting(sender.get(), made.value().get(), offset, 65536);
            ASSERT_FALSE(sent.ok());
            EXPECT_EQ(sent.error().reason, os_call_error(EPIPE).reason);
        }
        EXPECT_EQ(sigpipe_is(sigpending), c.blocked_before && c.disposition != SIG_IGN);
        EXPECT_EQ(sigpipe_is(current_mask), c.blocked_before);
        take_pending_sigpipe();
        pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
    }
    signal(SIGPIPE, SIG_DFL);
}

// Sends in pieces as the peer's window allows, moving the offset on; a file
// shorter than the span asked for is a failure, not a peer taking nothing.
TEST(send_file_waiting, sends_what_fits_from_the_offset_and_fails_past_the_files_end) {
    const std::string bytes = numbered(4 << 20);
    result<unique_fd> made = memory_file::create("test");
    ASSERT_TRUE(made.ok());
    ASSERT_TRUE(memory_file::append_bytes(made.value(), bytes).ok());
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    unique_fd sender(pair[0]), receiver(pair[1]);
    ASSERT_EQ(fcntl(sender.get(), F_SETFL, O_NONBLOCK), 0);  // as an accepted connection

    std::uint64_t offset = 1000;
    std::uint64_t left = bytes.size() - 1000;
    std::string received;
    char buffer[65536];
    int full_windows = 0;
    while (left > 0) {
        result<std::optional<std::size_t>> sent =
            net::send_file_waiting(sender.get(), made.value().get(), offset, left);
        ASSERT_TRUE(sent.ok()) << sent.error().reason;
        if (sent.value()) {
            left -= *sent.value();
            continue;
        }
        ++full_windows;
        ssize_t count;
        while ((count = recv(receiver.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            received.append(buffer, static_cast<std::size_t>(count));
    }
    EXPECT_GT(full_windows, 0);  // 4 MiB does not fit a socket pair's buffers
    EXPECT_EQ(offset, bytes.size());
    sender.reset();
    ssize_t count;
    while ((count = recv(receiver.get(), buffer, sizeof buffer, 0)) > 0)
        received.append(buffer, static_cast<std::size_t>(count));
    EXPECT_TRUE(received == bytes.substr(1000));

    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    unique_fd short_sender(pair[0]), short_receiver(pair[1]);
    std::uint64_t at_end = bytes.size();
    result<std::optional<std::size_t>> past =
        net::send_file_waiting(short_sender.get(), made.value().get(), at_end, 10);
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error().reason, os_call_error(EIO).reason);
}

}  // namespace
