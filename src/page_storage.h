// Where a stored page's response is kept: in ordinary memory, or in the
// site's memory file (memory_file.h), from which the kernel hands its pages
// to the socket with sendfile instead of the server copying the bytes from
// user space on every request.
#pragma once

#include <cstdint>

// The smallest whole response (header and body) kept in the memory file.
// Below it one send from memory is as fast as sendfile or faster: the copy
// is small, and sendfile costs a page reference per 4 KiB. Measured with
// bench/threshold.js, the minimal C server against its sendfile form: over
// 15 paired rounds sendfile won at 1 and at 64 clients from 32 KiB on (1.07
// and 1.12; at 16 KiB 1.01 and 0.96, at 8 KiB 0.97 and 1.09), and by more
// the larger the response (1.21 and 1.50 at 128 KiB).
inline constexpr std::uint64_t memory_file_threshold = 32 * 1024;

enum class page_home { memory, memory_file };

// Where a page whose whole response takes `response_size` bytes goes, when a
// memory file can take it (`memory_file_usable`: not forced off, created,
// and no write into it has failed).
page_home home_for(std::uint64_t response_size, bool memory_file_usable);
