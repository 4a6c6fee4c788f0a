// Where a stored page's response is kept: in ordinary memory, or in the
// site's memory file (memory_file.h), from which the kernel hands its pages
// to the socket with sendfile instead of the server copying the bytes from
// user space on every request.
#pragma once

#include <cstdint>

#include "sizes.h"

enum class page_home { memory, memory_file };

// Where a page whose whole response takes `response_size` bytes goes (from
// memory_file_threshold up, the memory file), when a
// memory file can take it (`memory_file_usable`: not forced off, created,
// and no write into it has failed).
page_home home_for(std::uint64_t response_size, bool memory_file_usable);
