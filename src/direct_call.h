// The system calls that every request makes, each made straight to the
// kernel. In a process with more than one thread, as Node's always is,
// glibc's functions for the calls that may wait (recv, send, poll, accept4,
// close and the like) mark each call as a point where pthread_cancel may
// end the thread, some thirty instructions around every call (musl's do
// the same, more cheaply); no thread the server runs on is ever cancelled,
// so these skip that. Android's C library cancels no thread, so its
// functions cost nothing of the kind, and an Android app's sandbox admits
// the kernel calls that library makes, which need not be the ones named
// here: there, as on 32-bit x86 (whose older kernels take socket calls
// through one multiplexed call only), the C library's own functions are
// called. Each returns what the C library's function of the same name
// returns, and sets errno as it does.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <type_traits>

#if defined(__linux__) && !defined(__ANDROID__) && !defined(__i386__)
#include <sys/syscall.h>
#include <time.h>
#define POCKET_SERVE_DIRECT_CALLS 1
#else
#define POCKET_SERVE_DIRECT_CALLS 0
#endif

namespace direct_call {

#if POCKET_SERVE_DIRECT_CALLS

// syscall() reads each of its arguments as a long.
template <class T>
long as_argument(T value) {
    if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
        return reinterpret_cast<long>(static_cast<const void*>(value));
    } else {
        return static_cast<long>(value);
    }
}

template <class... Args>
long kernel(long number, Args... args) {
    return syscall(number, as_argument(args)...);
}

inline ssize_t recv(int fd, void* buffer, std::size_t length, int flags) {
    return kernel(SYS_recvfrom, fd, buffer, length, flags, nullptr, nullptr);
}

inline ssize_t send(int fd, const void* data, std::size_t length, int flags) {
    return kernel(SYS_sendto, fd, data, length, flags, nullptr, 0);
}

inline ssize_t sendmsg(int fd, const msghdr* message, int flags) {
    return kernel(SYS_sendmsg, fd, message, flags);
}

inline int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
    return static_cast<int>(kernel(SYS_accept4, fd, address, length, flags));
}

inline int poll(pollfd* entries, nfds_t count, int timeout_ms) {
#ifdef SYS_poll
    return static_cast<int>(kernel(SYS_poll, entries, count, timeout_ms));
#else
    // Systems without poll (arm64) have ppoll alone, which takes its limit
    // as a timespec, and none for a negative one.
    timespec limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    return static_cast<int>(
        kernel(SYS_ppoll, entries, count, timeout_ms < 0 ? nullptr : &limit, nullptr, 0));
#endif
}

inline int close(int fd) {
    return static_cast<int>(kernel(SYS_close, fd));
}

#else

inline ssize_t recv(int fd, void* buffer, std::size_t length, int flags) {
    return ::recv(fd, buffer, length, flags);
}

inline ssize_t send(int fd, const void* data, std::size_t length, int flags) {
    return ::send(fd, data, length, flags);
}

inline ssize_t sendmsg(int fd, const msghdr* message, int flags) {
    return ::sendmsg(fd, message, flags);
}

inline int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
    return ::accept4(fd, address, length, flags);
}

inline int poll(pollfd* entries, nfds_t count, int timeout_ms) {
    return ::poll(entries, count, timeout_ms);
}

inline int close(int fd) {
    return ::close(fd);
}

#endif

}  // namespace direct_call
