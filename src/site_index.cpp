#include "site_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "response.h"
#include "unique_fd.h"
#include "utf8.h"

namespace {

constexpr std::string_view content_root = "static";

struct dir_closer {
    void operator()(DIR* dir) const { closedir(dir); }
};
using unique_dir = std::unique_ptr<DIR, dir_closer>;

result<unique_dir> open_directory(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (!dir) return os_call_error(errno);
    return unique_dir(dir);
}

// The next entry of the listing, null at its end.
result<dirent*> read_directory(DIR* dir) {
    errno = 0;
    dirent* entry = readdir(dir);
    if (!entry && errno != 0) return os_call_error(errno);
    return entry;
}

// The entry's type as a stat mode, from the listing when it tells, else from
// a status query that does not follow links.
result<mode_t> entry_type(DIR* dir, const dirent* entry) {
    switch (entry->d_type) {
        case DT_DIR: return mode_t{S_IFDIR};
        case DT_REG: return mode_t{S_IFREG};
        case DT_LNK: return mode_t{S_IFLNK};
        case DT_FIFO: return mode_t{S_IFIFO};
        case DT_SOCK: return mode_t{S_IFSOCK};
        case DT_CHR: return mode_t{S_IFCHR};
        case DT_BLK: return mode_t{S_IFBLK};
        default: break;
    }
    struct stat status;
    if (fstatat(dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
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

// Appends everything from `file` to `out`, starting with room for `expected`
// bytes so that a file of unchanged size is read without reallocation.
result<void> append_whole_file(const unique_fd& file, std::size_t expected, std::string& out) {
    std::size_t start = out.size();
    std::size_t filled = start;
    out.resize(start + expected + 1);  // one spare byte reveals growth at once
    for (;;) {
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

// Reads the regular file behind `path` (links followed) and stores it under
// `key`. Anything that is neither a regular file nor a directory is skipped.
result<void> store_file(const std::string& path, std::string key, site_index& index) {
    unique_fd file = TRY(open_for_reading(path));
    struct stat status = TRY(file_status(file));
    if (S_ISDIR(status.st_mode)) return os_call_error(EISDIR);  // what reading it reports
    if (!S_ISREG(status.st_mode)) return {};

    stored_page page;
    append_response_header(page.response, content_headers_for_name(key));
    page.body_offset = page.response.size();
    // With 32-bit sizes a file can be too large for any string: report that
    // as the size not fitting, as a 32-bit open does, rather than failing to
    // allocate.
    std::size_t room = page.response.max_size() - page.response.size() - 1;
    if (static_cast<std::uintmax_t>(status.st_size) > room) return os_call_error(EOVERFLOW);
    TRY(append_whole_file(file, static_cast<std::size_t>(status.st_size), page.response));
    // Only a file that shrank while being read leaves much unused room.
    if (page.response.capacity() - page.response.size() > 4096) page.response.shrink_to_fit();
    index.insert_or_assign(std::move(key), std::move(page));
    return {};
}

bool is_special_file(mode_t type) {
    return type == S_IFIFO || type == S_IFSOCK || type == S_IFCHR || type == S_IFBLK;
}

result<void> enter_content_root() {
    if (chdir(std::string(content_root).c_str()) != 0) return os_call_error(errno);
    return {};
}

// Adds every file below `below`, a folder's path below the content root
// ("" for the root itself), to `index`.
result<void> scan_directory(const std::string& below, site_index& index) {
    unique_dir listing = TRY(open_directory(below.empty() ? "." : below));
    for (;;) {
        dirent* entry = TRY(read_directory(listing.get()));
        if (!entry) return {};
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (find_utf8_fault(name)) continue;

        mode_t type = TRY(entry_type(listing.get(), entry));
        std::string path = below.empty() ? std::string(name) : below + "/" + std::string(name);
        if (type == S_IFDIR) {
            TRY(scan_directory(path, index));
        } else if (!is_special_file(type)) {
            TRY(store_file(path, site_key(path), index));
        }
    }
}

}  // namespace

std::string site_key(std::string_view path) {
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.ends_with("index.html")) {
        return std::string(slash == std::string_view::npos ? std::string_view{}
                                                           : path.substr(0, slash));
    }
    std::size_t dot = path.rfind('.');
    if (dot != std::string_view::npos && path.substr(dot + 1) == "html") {
        return std::string(path.substr(0, dot));
    }
    return std::string(path);
}

const stored_page* site_index_find(const site_index& index, std::string_view target) {
#if defined(__cpp_lib_generic_unordered_lookup) && __cpp_lib_generic_unordered_lookup >= 201811L
    auto found = index.find(target);
#else
    // A C++ library without lookup by another key type (GCC 10's) needs a
    // string; a target short enough for the string's own buffer costs no
    // allocation.
    auto found = index.find(std::string(target));
#endif
    return found == index.end() ? nullptr : &found->second;
}

result<void> load_site(site_index& index) {
    TRY(enter_content_root());
    return scan_directory("", index);
}
