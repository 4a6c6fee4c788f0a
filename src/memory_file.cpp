#include "memory_file.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace memory_file {

namespace {

// The values in the kernel's interface, for headers older than the calls
// (glibc 2.17's have no memory files and no seals).
constexpr unsigned int close_on_exec = 0x0001U;  // MFD_CLOEXEC
constexpr unsigned int allow_sealing = 0x0002U;  // MFD_ALLOW_SEALING
constexpr int add_seals = 1024 + 9;              // F_ADD_SEALS (F_LINUX_SPECIFIC_BASE + 9)
constexpr unsigned int seal_seal = 0x0001U;      // F_SEAL_SEAL
constexpr unsigned int seal_shrink = 0x0002U;    // F_SEAL_SHRINK
constexpr unsigned int seal_grow = 0x0004U;      // F_SEAL_GROW
constexpr unsigned int seal_write = 0x0008U;     // F_SEAL_WRITE

// fcntl as the system call itself. On 32-bit systems glibc's headers may
// bind fcntl to fcntl64, which glibc has only from 2.28 on (the prebuilds
// ask for 2.17); the kernel's fcntl64 is what both C libraries call there,
// and the one a sandbox that lists the calls of 32-bit processes lets
// through. The seal commands take a plain int, the same in both.
long fcntl_call(int fd, int command, unsigned int argument) {
#ifdef SYS_fcntl64
    return syscall(SYS_fcntl64, fd, command, argument);
#else
    return syscall(SYS_fcntl, fd, command, argument);
#endif
}

// Linux moves at most this much in one call.
constexpr std::size_t largest_copy = 0x7ffff000;

}  // namespace

// The system call itself: the C library's wrapper is missing from glibc
// before 2.27 (the prebuilds ask for 2.17) and from Android before API 30.
result<unique_fd> create(const char* name) {
#ifdef SYS_memfd_create
    long fd = syscall(SYS_memfd_create, name, close_on_exec | allow_sealing);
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

result<void> seal(const unique_fd& file) {
    if (fcntl_call(file.get(), add_seals, seal_write | seal_grow | seal_shrink | seal_seal) != 0)
        return os_call_error(errno);
    return {};
}

}  // namespace memory_file
