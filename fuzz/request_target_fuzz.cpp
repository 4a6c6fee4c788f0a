// The request-target reader fed arbitrary bytes in arbitrary chunks: the
// result must not depend on the chunking, must agree with a direct reading
// of the rule, and must be trimmed, valid UTF-8 within the request bound.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "request_target.h"
#include "utf8.h"

namespace {

struct outcome {
    target_scanner::state state;
    std::string target_bytes;
};

outcome feed_in_chunks(std::string_view bytes, const std::vector<std::size_t>& sizes) {
    target_scanner scanner;
    std::size_t next = 0;
    while (!bytes.empty()) {
        std::size_t size = sizes.empty() ? bytes.size() : sizes[next++ % sizes.size()];
        if (size > bytes.size()) size = bytes.size();
        scanner.feed(bytes.substr(0, size));
        bytes.remove_prefix(size);
    }
    return {scanner.current(), std::string(scanner.target_bytes())};
}

// The rule read directly: the target runs from after the first "/" to the
// next space, and the bytes before the "/" and those of the target (neither
// delimiter) may together take at most max_request_target.
outcome expected_outcome(std::string_view bytes) {
    using state = target_scanner::state;
    const std::size_t max = max_request_target;
    std::size_t slash = bytes.substr(0, max + 1).find('/');
    if (slash == std::string_view::npos) {
        return {bytes.size() > max ? state::too_long : state::seeking_slash, ""};
    }
    std::size_t room = max - slash;
    std::string_view rest = bytes.substr(slash + 1);
    std::size_t space = rest.substr(0, room + 1).find(' ');
    if (space == std::string_view::npos) {
        bool too_long = rest.size() > room;
        return {too_long ? state::too_long : state::reading_target,
                std::string(rest.substr(0, room))};
    }
    return {state::complete, std::string(rest.substr(0, space + 1))};
}

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    std::vector<std::size_t> sizes;
    for (int i = provider.ConsumeIntegralInRange<int>(0, 8); i > 0; --i)
        sizes.push_back(provider.ConsumeIntegralInRange<std::size_t>(1, 20000));
    std::string bytes = provider.ConsumeRemainingBytesAsString();

    outcome whole = feed_in_chunks(bytes, {});
    outcome chunked = feed_in_chunks(bytes, sizes);
    outcome expected = expected_outcome(bytes);
    check(whole.state == expected.state && whole.target_bytes == expected.target_bytes);
    check(chunked.state == whole.state && chunked.target_bytes == whole.target_bytes);
    check(whole.target_bytes.size() <= max_request_target + 1);

    std::string scratch;
    std::string_view target = finish_request_target(whole.target_bytes, scratch);
    // Taken as a view or decoded, it is what decoding then trimming make.
    check(target == trim_white_space_end(decode_utf8_lossy(whole.target_bytes)));
    check(!find_utf8_fault(target));
    check(trim_white_space_end(target).size() == target.size());
    // Each ill-formed byte becomes at most one three-byte replacement.
    check(target.size() <= 3 * whole.target_bytes.size());

    // The path for stored files: decoding never lengthens it, leaves one
    // without "%" as it is, and what it returns is UTF-8.
    std::string_view path = target_path(target);
    check(target_query(target).empty() || target_query(target).starts_with('?'));
    check(path.size() + target_query(target).size() == target.size());
    std::string decoded;
    bool decodes = percent_decode(path, decoded);
    check(decoded.size() <= path.size());
    if (path.find('%') == std::string_view::npos) check(decodes && decoded == path);
    if (decodes) check(!find_utf8_fault(decoded));
    return 0;
}
