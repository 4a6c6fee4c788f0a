#include "utf8.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `at`, or, when none starts there, the
// length of its maximal subpart as a negative number (-1..-3). `incomplete` is
// set when the text ends while the subpart is still a valid prefix.
int sequence_length(std::string_view text, std::size_t at, bool& incomplete) {
    incomplete = false;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80) return 1;

    int length;
    // Only the second byte's range depends on the lead: E0 and F0 raise its low end to bar
    // overlong forms, ED lowers its high end to bar surrogates, and F4 lowers it to stop at
    // U+10FFFF.
    unsigned char second_low = 0x80, second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) second_low = 0xA0;
        if (lead == 0xED) second_high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) second_low = 0x90;
        if (lead == 0xF4) second_high = 0x8F;
    } else {
        return -1;
    }

    for (int i = 1; i < length; ++i) {
        if (at + i >= text.size()) {
            incomplete = true;
            return -i;
        }
        unsigned char low = i == 1 ? second_low : 0x80;
        unsigned char high = i == 1 ? second_high : 0xBF;
        unsigned char next = byte(at + i);
        // The byte that breaks the sequence is not counted, so the caller looks at it afresh: E2
        // 82 41 gives -2, and the 41 is then read as "A".
        if (next < low || next > high) return -i;
    }
    return length;
}

// Where the run of ASCII bytes from `at` ends: the first byte from there
// that is not ASCII, or the text's size. ASCII, the bulk of most texts, is
// passed over eight bytes at a time, the last eight of the text as one word
// too: what of it was passed over already is ASCII, so a text of any length
// of eight or more takes no byte-by-byte end.
std::size_t ascii_run_end(std::string_view text, std::size_t at) {
    constexpr std::uint64_t high_bits = 0x8080808080808080u;
    auto is_ascii_word = [&](std::size_t from) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + from, sizeof word);
        return (word & high_bits) == 0;
    };
    auto first_not_ascii = [&](std::size_t from) {
        while (from < text.size() && static_cast<unsigned char>(text[from]) < 0x80) ++from;
        return from;
    };
    if (text.size() - at < sizeof(std::uint64_t)) return first_not_ascii(at);
    for (; at + sizeof(std::uint64_t) <= text.size(); at += sizeof(std::uint64_t)) {
        if (!is_ascii_word(at)) return first_not_ascii(at);
    }
    if (at == text.size()) return at;
    std::size_t last_word = text.size() - sizeof(std::uint64_t);
    return is_ascii_word(last_word) ? text.size() : first_not_ascii(last_word);
}

// The first ill-formed sequence of `text` from `at`, where a byte that is
// not ASCII is. Apart from find_utf8_fault, so that a text of ASCII alone
// (a request's path, a handler's text) is passed over without the frame
// this needs.
[[gnu::noinline]] std::optional<utf8_fault> find_fault_from(std::string_view text, std::size_t at) {
    do {
        bool incomplete;
        int length = sequence_length(text, at, incomplete);
        if (length < 0) {
            return utf8_fault{at, incomplete ? 0 : static_cast<std::size_t>(-length)};
        }
        at += length;
    } while ((at = ascii_run_end(text, at)) < text.size());
    return std::nullopt;
}

// The text must not be empty, since its last byte is read at once; `length` is set only when the
// result is true.
bool is_white_space_end(std::string_view text, std::size_t& length) {
    static constexpr std::string_view multi_byte[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
        "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
    };
    char last = text.back();
    if (last == ' ' || (last >= '\t' && last <= '\r')) {
        length = 1;
        return true;
    }
    if (static_cast<unsigned char>(last) < 0x80) return false;
    for (std::string_view space : multi_byte) {
        if (text.ends_with(space)) {
            length = space.size();
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<utf8_fault> find_utf8_fault(std::string_view text) {
    std::size_t at = ascii_run_end(text, 0);
    if (at == text.size()) return std::nullopt;
    return find_fault_from(text, at);
}

bool is_ascii_without_zero(std::string_view text) {
    if (text.size() < sizeof(std::uint64_t)) {
        for (char c : text) {
            if (c == 0 || static_cast<unsigned char>(c) >= 0x80) return false;
        }
        return true;
    }
    // A word holds a zero byte or one that is not ASCII just when
    // (word - 0x01...01) | word has a high bit set: only a zero byte borrows.
    // The last word overlaps the one before it where the text's size is no
    // multiple of eight.
    auto is_plain_word = [&](std::size_t from) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + from, sizeof word);
        return (((word - 0x0101010101010101u) | word) & 0x8080808080808080u) == 0;
    };
    std::size_t at = 0;
    for (; at + sizeof(std::uint64_t) <= text.size(); at += sizeof(std::uint64_t)) {
        if (!is_plain_word(at)) return false;
    }
    return at == text.size() || is_plain_word(text.size() - sizeof(std::uint64_t));
}

std::string describe_utf8_fault(utf8_fault fault) {
    if (fault.length == 0) {
        return "incomplete utf-8 byte sequence from index " + std::to_string(fault.index);
    }
    return "invalid utf-8 sequence of " + std::to_string(fault.length) + " bytes from index " +
           std::to_string(fault.index);
}

std::string decode_utf8_lossy(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    // Well-formed runs are copied whole: a well-formed text, the usual one,
    // costs one scan and one copy.
    while (std::optional<utf8_fault> fault = find_utf8_fault(text)) {
        decoded.append(text.substr(0, fault->index));
        decoded.append(replacement_character);
        // A sequence the text ends inside is one maximal subpart.
        std::size_t length = fault->length == 0 ? text.size() - fault->index : fault->length;
        text.remove_prefix(fault->index + length);
    }
    decoded.append(text);
    return decoded;
}

std::string_view trim_white_space_end(std::string_view text) {
    std::size_t length;
    while (!text.empty() && is_white_space_end(text, length)) text.remove_suffix(length);
    return text;
}
