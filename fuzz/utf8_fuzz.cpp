// The lossy UTF-8 decoder: its output is always valid UTF-8, equals the
// input exactly when the input is valid, and agrees with find_utf8_fault.
#include <cstdlib>
#include <string>
#include <string_view>

#include "utf8.h"

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string decoded = decode_utf8_lossy(input);
    check(!find_utf8_fault(decoded));

    auto fault = find_utf8_fault(input);
    if (!fault) {
        check(decoded == input);
    } else {
        check(fault->index < input.size());
        check(fault->length <= 3);
        check(fault->length == 0 ? true : fault->index + fault->length <= input.size());
        // Everything before the fault is kept, and a replacement follows it.
        check(decoded.compare(0, fault->index, input.substr(0, fault->index)) == 0);
        check(decoded.compare(fault->index, replacement.size(), replacement) == 0);
        // A fault that ends the text is incomplete, and the rest of the text
        // is one cut-short sequence.
        if (fault->length == 0) check(decoded.size() == fault->index + replacement.size());
    }

    std::string_view trimmed = trim_white_space_end(decoded);
    check(trimmed.size() <= decoded.size());
    check(decoded.compare(0, trimmed.size(), trimmed) == 0);
    check(!find_utf8_fault(trimmed));
    check(trim_white_space_end(trimmed).size() == trimmed.size());
    return 0;
}
