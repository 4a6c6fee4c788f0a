// Memory files: every system call that fills the site's memory file, one
// thin wrapper each, returning its value or the failure. What goes into it
// lives in site_scan.cpp and page_storage.h; errno never leaves this file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "call_error.h"
#include "unique_fd.h"

namespace memory_file {

// A new, empty memory file that can be sealed, closed on exec and named
// `name` in the process's descriptor listing. Fails as the system does
// where it has none: ENOSYS from a kernel before 3.17 or a filter that hides
// the call, EINVAL from one that has no seals, EPERM from a filter that
// forbids it, EMFILE or ENOMEM when short of descriptors or memory.
result<unique_fd> create(const char* name);

// Writes all of `bytes` at the file's position, moving it on.
result<void> append_bytes(const unique_fd& file, std::string_view bytes);

// Copies `source` from its start to its end (however long it has grown by
// then) to the file's position within the kernel, moving that on and leaving
// `source`'s own position where it was; returns the bytes copied. A
// failure may leave part of it copied.
result<std::uint64_t> append_file(const unique_fd& file, const unique_fd& source,
                                  std::size_t expected);

// Cuts the file back to `length` bytes; its position stays where it was.
result<void> truncate(const unique_fd& file, std::uint64_t length);

// Seals the file against writing, growing and shrinking, and against any
// change of its seals: no descriptor of it, in this process or any other,
// can change its bytes after this. Fails with EBUSY while the file is
// mapped for writing, EPERM when it is sealed already.
result<void> seal(const unique_fd& file);

}  // namespace memory_file
