#include "memory_file.h"

#include <sys/sendfile.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace memory_file {

namespace {

// The flag's value in the kernel's interface, for headers older than the call.
constexpr unsigned int close_on_exec = 0x0001U;  // MFD_CLOEXEC

// Linux moves at most this much in one call.
constexpr std::size_t largest_copy = 0x7ffff000;

}  // namespace

// The system call itself: the C library's wrapper is missing from glibc
// before 2.27 (the prebuilds ask for 2.17) and from Android before API 30.
result<unique_fd> create(const char* name) {
#ifdef SYS_memfd_create
    long fd = syscall(SYS_memfd_create, name, close_on_exec);
    if (fd < 0) return os_call_error(errno);
    return unique_fd(static_cast<int>(fd));
#else
    (void)name;
    return os_call_error(ENOSYS);
#endif
}

result<void> append_bytes(const unique_fd& file, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t count = write(file.get(), bytes.data(), bytes.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            return os_call_error(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return {};
}

// sendfile between two files goes through the kernel's own pipe: the source's
// pages reach the memory file's with one copy and no buffer of ours, as a
// read would copy them into one. Reading on after `expected` bytes, up to
// the end, finds a file that grew since its size was taken, as reading it
// whole would.
result<std::uint64_t> append_file(const unique_fd& file, const unique_fd& source,
                                  std::size_t expected) {
    off_t from = 0;  // 64 bits wide with _FILE_OFFSET_BITS=64 (CMakeLists.txt)
    for (;;) {
        std::uint64_t copied = static_cast<std::uint64_t>(from);
        std::size_t wanted = copied < expected ? expected - static_cast<std::size_t>(copied) : 0;
        wanted = std::min(std::max<std::size_t>(wanted, 65536), largest_copy);
        ssize_t count = sendfile(file.get(), source.get(), &from, wanted);
        if (count < 0) {
            if (errno == EINTR) continue;
            return os_call_error(errno);
        }
        if (count == 0) return static_cast<std::uint64_t>(from);
    }
}

result<void> truncate(const unique_fd& file, std::uint64_t length) {
    if (ftruncate(file.get(), static_cast<off_t>(length)) != 0) return os_call_error(errno);
    return {};
}

}  // namespace memory_file
