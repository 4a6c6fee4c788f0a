#include "files.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace files {

namespace {

// The type d_type gives, as a stat file type; 0 when the file system leaves
// it unknown.
mode_t listed_type(unsigned char d_type) {
    switch (d_type) {
        case DT_DIR: return S_IFDIR;
        case DT_REG: return S_IFREG;
        case DT_LNK: return S_IFLNK;
        case DT_FIFO: return S_IFIFO;
        case DT_SOCK: return S_IFSOCK;
        case DT_CHR: return S_IFCHR;
        case DT_BLK: return S_IFBLK;
        default: return 0;
    }
}

}  // namespace

void directory_closer::operator()(DIR* dir) const {
    closedir(dir);
}

result<directory> open_directory(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (!dir) return os_call_error(errno);
    return directory(dir);
}

result<std::optional<directory_entry>> read_directory(const directory& listing) {
    // readdir tells its end from its failure only by errno.
    errno = 0;
    dirent* entry = readdir(listing.get());
    if (!entry) {
        if (errno != 0) return os_call_error(errno);
        return std::optional<directory_entry>{};
    }
    return std::optional<directory_entry>{
        directory_entry{entry->d_name, listed_type(entry->d_type)}};
}

result<mode_t> entry_type(const directory& listing, const directory_entry& entry) {
    if (entry.type != 0) return mode_t{entry.type};
    struct stat status;
    // Resolved against the open directory, so the working directory does not matter. A link is
    // reported as a link, not as its target, which agrees with what DT_LNK gives.
    if (fstatat(dirfd(listing.get()), std::string(entry.name).c_str(), &status,
                AT_SYMLINK_NOFOLLOW) != 0) {
        return os_call_error(errno);
    }
    return mode_t{status.st_mode & S_IFMT};
}

result<unique_fd> open_for_reading(const std::string& path) {
    // Non-blocking, so that a link to a named pipe cannot stall the open.
    for (;;) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) return unique_fd(fd);
        if (errno != EINTR) return os_call_error(errno);
    }
}

result<struct stat> file_status(const unique_fd& file) {
    struct stat status;
    if (fstat(file.get(), &status) != 0) return os_call_error(errno);
    return status;
}

// Appends after what out already holds. Its length is trimmed to the bytes read only on success.
result<void> append_whole_file(const unique_fd& file, std::size_t expected, std::string& out) {
    std::size_t start = out.size();
    std::size_t filled = start;
    out.resize(start + expected + 1);  // one spare byte reveals growth at once
    for (;;) {
        // A read into no space returns 0, which would pass for the end of the file, so room is
        // made first. With 10 bytes held and 100 expected, the size is 111: one read fills up to
        // 110, the next finds the end in the spare byte, and nothing is doubled.
        if (filled == out.size()) out.resize(out.size() * 2);
        ssize_t count = read(file.get(), out.data() + filled, out.size() - filled);
        if (count < 0) {
            if (errno == EINTR) continue;
            return os_call_error(errno);
        }
        if (count == 0) break;
        filled += static_cast<std::size_t>(count);
    }
    out.resize(filled);
    return {};
}

// Applies to the whole process, so relative paths opened afterwards resolve differently.
result<void> change_directory(const std::string& path) {
    if (chdir(path.c_str()) != 0) return os_call_error(errno);
    return {};
}

result<std::string> current_directory() {
    std::string path(256, '\0');
    for (;;) {
        if (getcwd(path.data(), path.size())) {
            // Cuts the buffer at the terminator that getcwd wrote.
            path.resize(std::char_traits<char>::length(path.c_str()));
            return path;
        }
        if (errno != ERANGE) return os_call_error(errno);
        // ERANGE means the path did not fit: 256 bytes, then 512, then 1024.
        path.resize(path.size() * 2);
    }
}

result<std::optional<std::size_t>> get_random(std::span<unsigned char> out) {
    for (;;) {
        long count = syscall(SYS_getrandom, out.data(), out.size(), 0);
        if (count >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(count));
        if (errno == EINTR) continue;
        if (errno == ENOSYS || errno == EPERM) return std::optional<std::size_t>();
        return os_call_error(errno);
    }
}

result<void> read_urandom(std::span<unsigned char> out) {
    unique_fd source(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (!source) return os_call_error(errno);
    std::size_t filled = 0;
    while (filled < out.size()) {
        ssize_t count = read(source.get(), out.data() + filled, out.size() - filled);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return os_call_error(errno);
        // The device never ends; an end would leave the key short.
        if (count == 0) return os_call_error(EIO);
        filled += static_cast<std::size_t>(count);
    }
    return {};
}

}  // namespace files
