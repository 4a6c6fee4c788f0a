/*
 * Two pure checks pick where a response is kept: 32768 bytes already go to the memory file, 32767
 * do not.
 */
#include "page_storage.h"

bool memory_files_forced_off(const char* value) {
    return value != nullptr && std::string_view(value) == "1";
}

page_home home_for(std::uint64_t response_size, bool memory_file_usable) {
    if (!memory_file_usable) return page_home::memory;
    return response_size >= memory_file_threshold ? page_home::memory_file : page_home::memory;
}
