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
// next space, and everything up to that space must fit in max_request_head.
outcome expected_outcome(std::string_view bytes) {
    using state = target_scanner::state;
    std::string_view head = bytes.substr(0, max_request_head);
    std::size_t slash = head.find('/');
    if (slash == std::string_view::npos) {
        return {bytes.size() >= max_request_head ? state::too_long : state::seeking_slash, ""};
    }
    std::size_t space = head.find(' ', slash + 1);
    if (space == std::string_view::npos) {
        auto rest = std::string(head.substr(slash + 1));
        return {bytes.size() >= max_request_head ? state::too_long : state::reading_target, rest};
    }
    return {state::complete, std::string(head.substr(slash + 1, space - slash))};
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
    check(whole.target_bytes.size() < max_request_head);

    std::string target = finish_request_target(whole.target_bytes);
    check(!find_utf8_fault(target));
    check(trim_white_space_end(target).size() == target.size());
    // Each ill-formed byte becomes at most one three-byte replacement.
    check(target.size() <= 3 * whole.target_bytes.size());
    return 0;
}
