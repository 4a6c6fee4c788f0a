#include "call_error.h"

#include <cstring>
#include <type_traits>

namespace {

// strerror_r comes in two forms: POSIX returns an int and fills the buffer,
// GNU returns a pointer that may point elsewhere. Overloads pick the right one.
// The POSIX form reports an unknown number as a failure yet still writes
// "Unknown error N", the text the GNU form returns; that text is kept.
[[maybe_unused]] const char* description_from(int status, const char* buffer) {
    return status == 0 || buffer[0] != '\0' ? buffer : "Unknown error";
}
[[maybe_unused]] const char* description_from(const char* text, const char*) {
    return text;
}

}  // namespace

call_error* boxed_call_error::make(call_error&& error) {
    return new call_error(std::move(error));
}

void boxed_call_error::drop(call_error* error) {
    delete error;
}

call_error make_call_error(std::uint32_t raw_status, std::string reason) {
    std::uint32_t status = raw_status <= highest_known_status ? raw_status : status_unknown;
    return call_error{status, std::move(reason)};
}

std::string error_description(int error_number) {
    char buffer[128] = {};
    return description_from(strerror_r(error_number, buffer, sizeof buffer), buffer);
}

call_error os_call_error(int error_number) {
    return call_error{status_generic_failure, error_description(error_number) + " (os error " +
                                                  std::to_string(error_number) + ")"};
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (byte < 0x20 || byte == 0x7f) {
            constexpr char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out + "\"";
}
