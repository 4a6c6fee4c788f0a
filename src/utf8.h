// UTF-8 checking and lossy decoding, by the Unicode Standard's table of
// well-formed byte sequences.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct utf8_fault {
    std::size_t index;   // where the ill-formed sequence starts
    std::size_t length;  // bytes in its maximal subpart (1..3); 0 when the text ends inside it
};

// The first ill-formed sequence of `text`, or nothing when it is well-formed.
std::optional<utf8_fault> find_utf8_fault(std::string_view text);

// Whether `text` is ASCII with no zero byte: well-formed and whole to its
// end, as most texts are.
bool is_ascii_without_zero(std::string_view text);

// "invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I".
std::string describe_utf8_fault(utf8_fault fault);

// `text` with every maximal ill-formed subpart replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view text);

// `text` without the Unicode White_Space characters at its end.
std::string_view trim_white_space_end(std::string_view text);
