#include "utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// The replacement character U+FFFD, encoded in UTF-8.
constexpr const char* fffd = "\xEF\xBF\xBD";

struct decode_case {
    const char* name;
    std::string input;
    std::string decoded;
};

TEST(decode_utf8_lossy, replaces_each_maximal_ill_formed_subpart) {
    const std::string r = fffd;
    const decode_case cases[] = {
        {"ascii", "abc", "abc"},
        {"valid multi-byte kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"zero byte kept", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"cut three-byte sequence is one",
         "\xE2\x82"
         "b",
         r + "b"},
        {"two invalid bytes are two", "\xFF\xFE", r + r},
        {"lone continuation", "a\x80z", "a" + r + "z"},
        {"overlong lead C0", "\xC0\xAF", r + r},
        {"E0 needs A0..BF", "\xE0\x80\x80", r + r + r},
        {"surrogate ED A0", "\xED\xA0\x80", r + r + r},
        {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"F5 never starts", "\xF5", r},
        {"four-byte cut after three",
         "\xF0\x9F\x98"
         "x",
         r + "x"},
        {"truncated at end", "ok\xF0\x9F", "ok" + r},
        {"faults among long ASCII runs",
         "0123456789\xFF"
         "abcdefghijklmnop\xE2\x82",
         "0123456789" + r + "abcdefghijklmnop" + r},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_utf8_lossy(c.input), c.decoded);
        EXPECT_FALSE(find_utf8_fault(decode_utf8_lossy(c.input)));
    }
}

TEST(find_utf8_fault, reports_position_and_length) {
    struct fault_case {
        std::string input;
        std::string text;
    };
    const fault_case cases[] = {
        {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xE2\x82"
         "b",
         "invalid utf-8 sequence of 2 bytes from index 0"},
        {"xyz\xF0\x9F\x98"
         "a",
         "invalid utf-8 sequence of 3 bytes from index 3"},
        {"x\xE2\x82", "incomplete utf-8 byte sequence from index 1"},
        {"\xC3", "incomplete utf-8 byte sequence from index 0"},
        // ASCII is passed over eight bytes at a time: faults at and past a
        // word's edge, and a sequence across one.
        {"01234567\xFF", "invalid utf-8 sequence of 1 bytes from index 8"},
        {"0123456\xC3\xA9"
         "0123456\xFF",
         "invalid utf-8 sequence of 1 bytes from index 16"},
        {"0123456789abcdef\xE2\x82", "incomplete utf-8 byte sequence from index 16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto fault = find_utf8_fault(c.input);
        ASSERT_TRUE(fault);
        EXPECT_EQ(describe_utf8_fault(*fault), c.text);
    }
    EXPECT_FALSE(find_utf8_fault("pl\xC3\xA4in"));
}

// ASCII is passed over a word at a time, the text's last word overlapping
// the words before it: a sequence placed at every index of texts of every
// length up to three words, among ASCII, is found where it is, or passed
// over whole.
TEST(find_utf8_fault, finds_a_sequence_at_every_place_around_the_words) {
    struct sequence_case {
        const char* name;
        std::string bytes;
        std::optional<std::size_t> fault_length;  // nothing: well-formed
    };
    const sequence_case cases[] = {
        {"invalid byte", "\xFF", 1},
        {"lone continuation", "\x80", 1},
        {"cut three-byte sequence", "\xE2\x82", 2},
        {"two-byte character", "\xC3\xA9", std::nullopt},
        {"four-byte character", "\xF0\x9F\x98\x80", std::nullopt},
    };
    for (const auto& c : cases) {
        for (std::size_t length = 0; length <= 24; ++length) {
            for (std::size_t at = 0; at <= length; ++at) {
                std::string text = std::string(at, 'a') + c.bytes + std::string(length - at, 'b');
                SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(at) + " of " + text);
                auto fault = find_utf8_fault(text);
                if (!c.fault_length) {
                    EXPECT_FALSE(fault);
                    continue;
                }
                ASSERT_TRUE(fault);
                EXPECT_EQ(fault->index, at);
                // A sequence cut by the text's end is told as incomplete.
                EXPECT_EQ(fault->length, at == length && c.bytes.size() > 1 ? 0 : *c.fault_length);
            }
        }
    }
    for (std::size_t length = 0; length <= 24; ++length) {
        EXPECT_FALSE(find_utf8_fault(std::string(length, 'x'))) << length;
    }
}

TEST(trim_white_space_end, removes_only_trailing_white_space) {
    struct trim_case {
        std::string input;
        std::string trimmed;
    };
    // Multi-byte white space must go as whole sequences, and a string of nothing but blanks
    // becomes empty.
    const trim_case cases[] = {
        {"a ", "a"},
        {"a\t\r\n \x0B\x0C", "a"},
        {" \ta b", " \ta b"},
        {"a\xC2\xA0\xE3\x80\x80\xE2\x80\xA8\xC2\x85\xE2\x80\x8A\xE2\x81\x9F", "a"},
        {"a\x1C\x1D\x1E\x1F", "a\x1C\x1D\x1E\x1F"},  // separators are not white space here
        {"a\xE2\x80\x8B", "a\xE2\x80\x8B"},          // zero width space is not either
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space_end(c.input), c.trimmed);
}

// Read a word at a time too: each kind of byte at every index of texts of
// every length up to three words, against the byte-by-byte answer.
TEST(is_ascii_without_zero, agrees_with_each_byte_at_every_place) {
    const unsigned char bytes[] = {0x00, 0x01, 0x7F, 0x80, 0xC3, 0xFF};
    for (unsigned char byte : bytes) {
        for (std::size_t length = 1; length <= 24; ++length) {
            for (std::size_t at = 0; at < length; ++at) {
                std::string text(length, 'a');
                text[at] = static_cast<char>(byte);
                // The byte after it is 0x01, which a zero byte's borrow turns to 0xFF.
                if (at + 1 < length) text[at + 1] = '\x01';
                bool plain = byte != 0 && byte < 0x80;
                EXPECT_EQ(is_ascii_without_zero(text), plain)
                    << "byte " << int(byte) << " at " << at << " of " << length;
            }
        }
    }
    EXPECT_TRUE(is_ascii_without_zero(""));
}

}  // namespace
