/*
 * Checks route_matcher against fixed answers and against PCRE2, which runs the regular expression
 * that build_route_regex makes from the same pattern. Both sides are reduced to one form, an
 * optional list of captured strings, so a difference in whether, where or how greedily they match
 * shows up in a plain comparison. The fixed cases and the random ones go through both engines,
 * while the large inputs go to route_matcher alone.
 */
#include "route_match.h"

// pcre2.h needs this defined before it is included; 8 makes names such as pcre2_compile stand for
// the functions that work on bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <optional>
#include <random>

namespace {

using captures = std::vector<std::string>;

std::optional<captures> match(std::string_view pattern, std::string_view target) {
    route_matcher matcher(pattern);
    // The views are copied into strings before returning, so the result does not depend on how
    // long the viewed text lives.
    std::vector<std::string_view> found;
    // No match gives nullopt, while a match of a pattern without wildcards gives an empty list;
    // the tests rely on telling the two apart.
    if (!matcher.match(target, byte_set(target), found)) return std::nullopt;
    EXPECT_EQ(found.size(), matcher.wildcard_count());
    return captures(found.begin(), found.end());
}

// What a backtracking, leftmost-first engine answers for the route's
// expression text, in UTF mode with "." not matching a line feed.
class reference_engine {
public:
    explicit reference_engine(std::string_view pattern) {
        std::string regex = build_route_regex(pattern);
        int error;
        PCRE2_SIZE offset;
        // PCRE2_UTF makes "." take a whole character, so a capture cannot split a multi-byte one.
        // Without PCRE2_DOTALL, "." stops at a line feed.
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(regex.data()), regex.size(), PCRE2_UTF,
                              &error, &offset, nullptr);
        // Sized from the pattern, the match data has room for every group. It stays null when
        // compiling failed, so compiled() must be checked before match() is called.
        data_ = code_ ? pcre2_match_data_create_from_pattern(code_, nullptr) : nullptr;
    }
    ~reference_engine() {
        pcre2_match_data_free(data_);
        pcre2_code_free(code_);
    }
    bool compiled() const { return code_ != nullptr; }

    std::optional<captures> match(std::string_view target) {
        // The search starts at offset 0 with no anchoring option, so a match may begin anywhere in
        // the target.
        int count = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(target.data()), target.size(),
                                0, 0, data_, nullptr);
        if (count == PCRE2_ERROR_NOMATCH) return std::nullopt;
        EXPECT_GT(count, 0) << "match error " << count;
        PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data_);
        captures groups;
        // Pair 0 is the whole match and is skipped; group g runs from ovector[2g] up to, not
        // including, ovector[2g+1]. For a*b* on aXbYbZ, group 1 is 1 to 4, "XbY", and group 2 is 5
        // to 6, "Z". The groups are neither optional nor in alternatives, so each one is set
        // whenever the pattern matches.
        for (uint32_t group = 1; group < pcre2_get_ovector_count(data_); ++group)
            groups.emplace_back(
                target.substr(ovector[2 * group], ovector[2 * group + 1] - ovector[2 * group]));
        return groups;
    }

private:
    pcre2_code* code_ = nullptr;
    pcre2_match_data* data_ = nullptr;
};

struct match_case {
    const char* name;
    std::string pattern;
    std::string target;
    std::optional<captures> expected;
};

TEST(route_matcher, answers_the_table_of_cases) {
    const match_case cases[] = {
        {"empty pattern matches all", "", "anything", captures{}},
        {"empty pattern, empty target", "", "", captures{}},
        {"lone wildcard takes the first line", "*", "ab\ncd", captures{"ab"}},
        {"lone wildcard on empty target", "*", "", captures{""}},
        {"literal anywhere, inside a word", "log", "catalogue", captures{}},
        {"no match", "api", "ap-i", std::nullopt},
        {"leading slash needs one more", "/about", "about", std::nullopt},
        {"leading slash inside", "/b", "a/b", captures{}},
        {"greedy wildcards", "a*b*", "aXbYbZ", captures{"XbY", "Z"}},
        {"leftmost start", "a*", "bacad", captures{"cad"}},
        {"metacharacters are literal", ".(+?[|$^", "x.(+?[|$^y", captures{}},
        {"dot is not any character", "a.c", "abc", std::nullopt},
        {"backslash then wildcard", "\\*", "x\\yz", captures{"yz"}},
        {"backslash is literal", "a\\b", "a\\b", captures{}},
        {"case-sensitive", "hello", "HELLO", std::nullopt},
        {"wildcard stops at line feed", "a*b", "a\nb", std::nullopt},
        {"literal line feed may join lines", "a*\n*", "xa1\n2\n3", captures{"1", "2"}},
        {"later line can match", "a*b", "a\nab", captures{""}},
        {"multi-byte capture", "p/*", "p/\xC3\xA9t\xC3\xA9", captures{"\xC3\xA9t\xC3\xA9"}},
        {"pattern equals target", "hello/*", "hello/*", captures{"*"}},
        {"adjacent wildcards", "a**b", "aXYb", captures{"XY", ""}},
        {"suffix route", "*.css", "css/site.min.css", captures{"css/site.min"}},
        {"middle literal must be followed", "a*b*c", "abXbYc", captures{"bX", "Y"}},
        {"greedy gives back to later literal", "*/*", "a/b/c", captures{"a/b", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(match(c.pattern, c.target), c.expected);
        // The reference must give the expected column too, so a wrong entry in the table fails
        // even if route_matcher agrees with it.
        reference_engine reference(c.pattern);
        ASSERT_TRUE(reference.compiled());
        EXPECT_EQ(reference.match(c.target), c.expected);
    }
}

TEST(build_route_regex, escapes_the_special_characters_and_makes_groups) {
    EXPECT_EQ(build_route_regex("a*b"), "a(.*)b");
    EXPECT_EQ(build_route_regex("#$&()+-.?[]^{|}~"),
              "\\#\\$\\&\\(\\)\\+\\-\\.\\?\\[\\]\\^\\{\\|\\}\\~");
    // A backslash in a route does not escape the star: it becomes a literal backslash, and the
    // star still becomes a group.
    EXPECT_EQ(build_route_regex("\\*"), "\\\\(.*)");
    EXPECT_EQ(build_route_regex("/:%_ \xC3\xA9"), "/:%_ \xC3\xA9");
}

// Random patterns and targets over an alphabet heavy in the characters that
// matter: wildcards, line feeds, backslashes, every escaped character and
// multi-byte characters.
TEST(route_matcher, agrees_with_a_backtracking_engine_on_random_cases) {
    // Each piece is a whole character, which keeps the generated text valid UTF-8, as PCRE2_UTF
    // requires. The repeated entries make "a", "b" and "*" twice as likely as the others.
    const std::vector<std::string> alphabet = {"a",
                                               "b",
                                               "a",
                                               "b",
                                               "*",
                                               "*",
                                               "\n",
                                               "\\",
                                               "#",
                                               "$",
                                               "&",
                                               "(",
                                               ")",
                                               "+",
                                               "-",
                                               ".",
                                               "?",
                                               "[",
                                               "]",
                                               "^",
                                               "{",
                                               "|",
                                               "}",
                                               "~",
                                               "/",
                                               " ",
                                               "\xC3\xA9",
                                               "\xE2\x82\xAC",
                                               "\xF0\x9F\x98\x80"};
    // The fixed seed lets a failing case be reproduced by running the test again.
    std::mt19937 random(20261220);
    auto text = [&](std::size_t max_length, bool allow_star) {
        std::string out;
        std::size_t length = std::uniform_int_distribution<std::size_t>(0, max_length)(random);
        // The length counts bytes, and the last piece may overshoot it by up to three: at 7 of 8
        // bytes, a four-byte character gives 11.
        while (out.size() < length) {
            const std::string& piece = alphabet[random() % alphabet.size()];
            if (!allow_star && piece == "*") continue;
            out += piece;
        }
        return out;
    };
    int matched = 0;
    for (int i = 0; i < 30000; ++i) {
        std::string pattern = text(8, true);
        std::string target = text(20, false);
        // Targets are mostly built around the pattern's literals so that matches happen.
        if (i % 2) {
            std::string seeded;
            // Going byte by byte keeps multi-byte characters intact, since their bytes are copied
            // in order and none equals "*". A line feed drawn for a wildcard can still prevent the
            // match.
            for (char c : pattern) seeded += c == '*' ? text(4, false) : std::string(1, c);
            target = text(3, false) + seeded + text(3, false);
        }
        reference_engine reference(pattern);
        ASSERT_TRUE(reference.compiled()) << pattern;
        auto expected = reference.match(target);
        matched += expected.has_value();
        ASSERT_EQ(match(pattern, target), expected)
            << "pattern [" << pattern << "] target [" << target << "]";
    }
    // Guards against a run in which both engines agree mostly on finding nothing: of 30000 cases,
    // the 15000 with odd i are built to match.
    EXPECT_GT(matched, 10000);
}

TEST(route_matcher, stays_near_linear_on_hostile_inputs) {
    // Eight wildcards whose last literal never occurs, over 64 KiB: a
    // backtracking matcher would need on the order of n^8 steps.
    std::string target(65536, 'a');
    EXPECT_EQ(match("a*a*a*a*a*a*a*a*b", target), std::nullopt);
    // This one does match: the first wildcard takes 65528 bytes, leaving one "a" for each of the
    // eight literals, and the other seven capture nothing.
    EXPECT_EQ(match("*a*a*a*a*a*a*a*a", target).value().size(), 8u);
    std::string lines;
    // Makes 16384 short lines, each offering a fresh place to start. No wildcard can cross a line
    // feed, and the final "c" never occurs.
    for (int i = 0; i < 8192; ++i) lines += "ab\nab\n";
    EXPECT_EQ(match("a*b*a*b*a*b*a*b*c", lines), std::nullopt);
}

}  // namespace
