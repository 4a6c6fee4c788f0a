// The route matcher against its invariants on any input, and against a
// plain backtracking matcher of leftmost-first, greedy-from-the-left
// semantics on short inputs.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "route_match.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

std::vector<std::string> literal_pieces(std::string_view pattern) {
    std::vector<std::string> pieces(1);
    for (char c : pattern) {
        if (c == '*')
            pieces.emplace_back();
        else
            pieces.back() += c;
    }
    return pieces;
}

// Tries to match pieces[i..] with the text at `at`, each wildcard taking as
// many characters without a line feed as still lets the rest match.
bool match_from(std::string_view target, const std::vector<std::string>& pieces, std::size_t i,
                std::size_t at, std::vector<std::string_view>& captures) {
    if (target.substr(at).substr(0, pieces[i].size()) != pieces[i]) return false;
    at += pieces[i].size();
    if (i + 1 == pieces.size()) return true;
    std::size_t line_end = target.find('\n', at);
    if (line_end == std::string_view::npos) line_end = target.size();
    for (std::size_t end = line_end + 1; end-- > at;) {
        captures.push_back(target.substr(at, end - at));
        if (match_from(target, pieces, i + 1, end, captures)) return true;
        captures.pop_back();
    }
    return false;
}

std::optional<std::vector<std::string_view>> reference_match(std::string_view pattern,
                                                             std::string_view target) {
    auto pieces = literal_pieces(pattern);
    for (std::size_t start = 0; start <= target.size(); ++start) {
        std::vector<std::string_view> captures;
        if (match_from(target, pieces, 0, start, captures)) return captures;
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    std::string pattern = provider.ConsumeRandomLengthString(64);
    std::erase(pattern, '\0');  // route patterns hold no zero byte
    std::string target = provider.ConsumeRemainingBytesAsString();

    route_matcher matcher(pattern);
    auto pieces = literal_pieces(pattern);
    check(matcher.wildcard_count() == pieces.size() - 1);

    std::vector<std::string_view> captures;
    bool matched = matcher.match(target, byte_set(target), captures);
    if (matched) {
        check(captures.size() == matcher.wildcard_count());
        // The pieces and captures, in order, are one contiguous stretch of
        // the target, each capture a view into it without a line feed.
        const char* begin = target.data();
        const char* end = begin + target.size();
        std::size_t first =
            captures.empty()
                ? target.find(pieces[0])
                : static_cast<std::size_t>(captures[0].data() - begin) - pieces[0].size();
        check(first != std::string::npos && first <= target.size());
        std::string rebuilt = pieces[0];
        for (std::size_t i = 0; i < captures.size(); ++i) {
            check(captures[i].data() >= begin && captures[i].data() + captures[i].size() <= end);
            check(captures[i].find('\n') == std::string_view::npos);
            check(static_cast<std::size_t>(captures[i].data() - begin) == first + rebuilt.size());
            rebuilt.append(captures[i]);
            rebuilt += pieces[i + 1];
        }
        check(std::string_view(target).substr(first, rebuilt.size()) == rebuilt);
    } else {
        check(captures.empty() || !matched);
    }

    // The reference is exponential in the worst case, so it sees short cases.
    if (pattern.size() <= 12 && target.size() <= 48 && matcher.wildcard_count() <= 4) {
        auto expected = reference_match(pattern, target);
        check(matched == expected.has_value());
        if (expected) {
            check(captures.size() == expected->size());
            for (std::size_t i = 0; i < captures.size(); ++i)
                check(captures[i].data() == (*expected)[i].data() &&
                      captures[i].size() == (*expected)[i].size());
        }
    }
    return 0;
}
