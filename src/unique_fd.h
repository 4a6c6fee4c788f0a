// Move-only owner of a file descriptor.
#pragma once

#include "direct_call.h"

class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closing is never retried on EINTR: on Linux the descriptor is gone
    // whatever close reports, and a retry could close a reused number.
    void reset(int fd = -1) {
        if (fd_ >= 0) direct_call::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};
