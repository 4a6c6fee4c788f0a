// Route patterns: every "*" captures a run of characters without a line feed,
// every other character matches itself, and a pattern matches anywhere in a
// target. Matching is leftmost-first with greedy wildcards from left to right.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The set of byte values that occur in a text, computed once per request so
// that most routes that cannot match are turned away without a search.
class byte_set {
public:
    byte_set() = default;
    explicit byte_set(std::string_view text);
    void add(unsigned char byte) { words_[byte >> 6] |= std::uint64_t{1} << (byte & 63); }
    bool contains_all(const byte_set& other) const;

private:
    std::array<std::uint64_t, 4> words_{};
};

class route_matcher {
public:
    explicit route_matcher(std::string_view pattern);

    // True when the pattern matches `target`; `captures` then holds one view
    // into `target` per wildcard, in pattern order. `target_bytes` is
    // byte_set(target).
    bool match(std::string_view target, const byte_set& target_bytes,
               std::vector<std::string_view>& captures) const;

    std::size_t wildcard_count() const { return literals_.size() - 1; }

    // False when `target` is shorter than the pattern's text without its
    // wildcards, which every target it matches holds: such a route is passed
    // over before the target's byte_set is made.
    bool long_enough_for(std::string_view target) const { return target.size() >= text_length_; }

private:
    std::vector<std::string> literals_;  // the text around the wildcards
    std::size_t text_length_ = 0;        // of the literals together
    byte_set required_;
};

// The regular expression that the pattern stands for: the characters
// # $ & ( ) * + - . ? [ \ ] ^ { | } ~ escaped with a backslash, then every
// escaped "*" turned into the group "(.*)". Matching uses route_matcher; this
// text defines what it must answer.
std::string build_route_regex(std::string_view pattern);
