// The file-system layer: every system call the site scan makes, one thin
// wrapper each, returning its value or the failure. What to store and what
// to skip lives in site_scan.cpp; errno never leaves this file.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "call_error.h"
#include "unique_fd.h"

namespace files {

struct directory_closer {
    void operator()(DIR* dir) const;
};

// An open directory listing, closed when it goes.
using directory = std::unique_ptr<DIR, directory_closer>;

result<directory> open_directory(const std::string& path);

// One name of a listing, valid until the next read of the same listing, and
// its type as a stat file type (S_IFDIR, S_IFREG, S_IFLNK, ...) when the
// listing tells it, else 0.
struct directory_entry {
    std::string_view name;
    mode_t type;
};

// The next entry of the listing, "." and ".." included; nothing at its end.
result<std::optional<directory_entry>> read_directory(const directory& listing);

// The type of `entry` of `listing`: a link's own type, not its target's;
// from the listing when it told, else from a status query.
result<mode_t> entry_type(const directory& listing, const directory_entry& entry);

// `path` opened for reading, links followed; the open does not wait for a
// writer when `path` names a pipe.
result<unique_fd> open_for_reading(const std::string& path);

result<struct stat> file_status(const unique_fd& file);

// Appends everything from `file` to `out`, from where the file now stands to
// its end, with room for `expected` bytes made first so that a file of the
// size it was said to have is read without reallocation.
result<void> append_whole_file(const unique_fd& file, std::size_t expected, std::string& out);

// Makes `path` the process working directory; unchanged on failure.
result<void> change_directory(const std::string& path);

// The process working directory, as an absolute path.
result<std::string> current_directory();

// Fills `out` from the kernel's random source by the getrandom system call
// (through syscall: glibc 2.17 and Android before API level 28 have no
// wrapper), repeated when a signal interrupts it: the count it gave, or
// nothing when the kernel lacks the call (ENOSYS) or a sandbox refuses it
// (EPERM); any other failure is the OS error.
result<std::optional<std::size_t>> get_random(std::span<unsigned char> out);

// Fills `out` whole from /dev/urandom.
result<void> read_urandom(std::span<unsigned char> out);

}  // namespace files
