/*
 * Picks a response's home by size alone once the memory file is usable.
 */
#include "page_storage.h"

page_home home_for(std::uint64_t response_size, bool memory_file_usable) {
    if (!memory_file_usable) return page_home::memory;
    return response_size >= memory_file_threshold ? page_home::memory_file : page_home::memory;
}
