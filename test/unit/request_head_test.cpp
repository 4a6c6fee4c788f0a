#include "request_head.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Each case is the bytes read after the target's space.
TEST(request_head, fields_are_found_by_name_in_the_head_only) {
    struct field_case {
        const char* name;
        std::string after_target;
        std::optional<std::string> host;  // the first Host field's value
        unsigned count;                   // of Host fields
    };
    const field_case cases[] = {
        {"plain", "HTTP/1.1\r\nHost: example.test\r\n\r\n", "example.test", 1},
        {"any case, no blank", "HTTP/1.1\r\nhOsT:a\r\n\r\n", "a", 1},
        {"the first of two, both counted", "HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "a", 2},
        {"empty value", "HTTP/1.1\r\nHost:\r\n\r\n", "", 1},
        {"blanks around the value", "HTTP/1.1\r\nHost: \t a b \t\r\n\r\n", "a b", 1},
        {"cut short: what came", "HTTP/1.1\r\nHost: exa", "exa", 1},
        {"absent", "HTTP/1.1\r\nAccept: */*\r\n\r\n", std::nullopt, 0},
        {"a blank before the colon is another name", "HTTP/1.1\r\nHost : a\r\n\r\n", std::nullopt,
         0},
        {"a prefix of the name is not the name", "HTTP/1.1\r\nHostname: a\r\n\r\n", std::nullopt,
         0},
        {"after the blank line", "HTTP/1.1\r\n\r\nHost: a\r\n", std::nullopt, 0},
        {"on the request line", "Host: a\r\n\r\n", std::nullopt, 0},
        {"bare line feeds", "HTTP/1.1\nHost: a\nHost: b\n\nHost: c\n", "a", 2},
        {"a line without a colon is passed over", "HTTP/1.1\r\nHost\r\nHost: a\r\n\r\n", "a", 1},
        {"a lone CR is no blank line", "HTTP/1.1\r\n\r\rHost: a\r\n\r\n", std::nullopt, 0},
        {"a CR that ends a line cut short is the value's", "HTTP/1.1\r\nHost: a\r", "a\r", 1},
        {"only the CR before the line feed goes", "HTTP/1.1\r\nHost: a\r\r\n\r\n", "a\r", 1},
        {"cut short in the name", "HTTP/1.1\r\nHos", std::nullopt, 0},
        {"cut short at the colon", "HTTP/1.1\r\nHost:", "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        head_fields fields = read_head_fields(c.after_target);
        EXPECT_EQ(
            fields.host.present() ? std::optional<std::string>(fields.host.value()) : std::nullopt,
            c.host);
        EXPECT_EQ(fields.host.count, c.count);
    }
}

// One pass fills every field the rules read, each by its own name.
TEST(request_head, each_field_the_rules_read_has_its_place) {
    head_fields fields = read_head_fields(
        "HTTP/1.1\r\nHOST: h\r\nOrigin: o\r\nSec-Fetch-Site: s\r\nSec-Fetch-Mode: m\r\n"
        "Sec-Fetch-Dest: d\r\nSec-Purpose: sp\r\nPurpose: p\r\nX-Purpose: xp\r\nX-Moz: xm\r\n"
        "Authorization: a\r\nAccept: */*\r\nCookie: c1\r\ncookie: c2\r\n\r\n");
    const std::pair<const head_field*, const char*> expected[] = {
        {&fields.host, "h"},           {&fields.origin, "o"},         {&fields.sec_fetch_site, "s"},
        {&fields.sec_fetch_mode, "m"}, {&fields.sec_fetch_dest, "d"}, {&fields.sec_purpose, "sp"},
        {&fields.purpose, "p"},        {&fields.x_purpose, "xp"},     {&fields.x_moz, "xm"},
        {&fields.authorization, "a"},  {&fields.cookie, "c1"},
    };
    for (const auto& [field, value] : expected) {
        SCOPED_TRACE(value);
        EXPECT_EQ(field->value(), value);
        EXPECT_EQ(field->count, field == &fields.cookie ? 2u : 1u);
    }
    EXPECT_EQ(fields.cookies[0], "c1");
    EXPECT_EQ(fields.cookies[1], "c2");
}

// Every Cookie field is counted; the first max_cookie_fields are kept.
TEST(request_head, cookie_fields_are_kept_in_order_up_to_their_bound) {
    std::string head = "HTTP/1.1\r\n";
    const std::size_t sent = max_cookie_fields + 2;
    for (std::size_t i = 0; i < sent; ++i) head += "Cookie: n" + std::to_string(i) + "\r\n";
    head += "\r\n";
    head_fields fields = read_head_fields(head);
    EXPECT_EQ(fields.cookie.count, sent);
    for (std::size_t i = 0; i < max_cookie_fields; ++i)
        EXPECT_EQ(fields.cookies[i], "n" + std::to_string(i));
}

// The fields as a plain reading finds them: each line found, split at its
// first colon, its name compared with every name the rules read. The
// server's own reading must agree with it on any bytes.
head_fields read_plainly(std::string_view after_target) {
    static const std::pair<const char*, head_field head_fields::*> names[] = {
        {"host", &head_fields::host},
        {"origin", &head_fields::origin},
        {"sec-fetch-site", &head_fields::sec_fetch_site},
        {"sec-fetch-mode", &head_fields::sec_fetch_mode},
        {"sec-fetch-dest", &head_fields::sec_fetch_dest},
        {"accept", &head_fields::accept},
        {"sec-purpose", &head_fields::sec_purpose},
        {"purpose", &head_fields::purpose},
        {"x-purpose", &head_fields::x_purpose},
        {"x-moz", &head_fields::x_moz},
        {"authorization", &head_fields::authorization},
        {"cookie", &head_fields::cookie},
    };
    head_fields fields;
    std::size_t at = after_target.find('\n');  // after the request line
    while (at != std::string_view::npos) {
        std::size_t from = at + 1;
        at = after_target.find('\n', from);
        std::string_view text = after_target.substr(
            from, at == std::string_view::npos ? std::string_view::npos : at - from);
        if (at != std::string_view::npos && text.ends_with('\r')) text.remove_suffix(1);
        if (text.empty() && at != std::string_view::npos) break;
        std::size_t colon = text.find(':');
        if (colon == std::string_view::npos) continue;
        for (const auto& [name, member] : names) {
            if (!equal_ignoring_case(text.substr(0, colon), name)) continue;
            head_field& field = fields.*member;
            std::string_view value = without_blanks(text.substr(colon + 1));
            if (member == &head_fields::cookie && field.count < max_cookie_fields)
                fields.cookies[field.count] = value;
            if (field.count++ == 0) field.set_value(value);
        }
    }
    return fields;
}

// Where the head ends, as a plain reading finds it: the first line feed
// after the request line's that another, or CR LF, follows.
std::optional<std::size_t> head_length_plainly(std::string_view after_target) {
    std::size_t at = after_target.find('\n');
    for (; at != std::string_view::npos; at = after_target.find('\n', at + 1)) {
        std::string_view next = after_target.substr(at + 1);
        if (next.starts_with('\n')) return at + 2;
        if (next.starts_with("\r\n")) return at + 3;
    }
    return std::nullopt;
}

// Every field the rules read, as text, to compare two readings by.
std::vector<std::string> described(const head_fields& f) {
    std::vector<std::string> out;
    for (const head_field* field :
         {&f.host, &f.origin, &f.sec_fetch_site, &f.sec_fetch_mode, &f.sec_fetch_dest, &f.accept,
          &f.sec_purpose, &f.purpose, &f.x_purpose, &f.x_moz, &f.authorization, &f.cookie})
        out.push_back(std::to_string(field->count) + ":" + std::string(field->value()));
    for (std::size_t i = 0; i < std::min<std::size_t>(f.cookie.count, max_cookie_fields); ++i)
        out.push_back("cookie " + std::string(f.cookies[i]));
    return out;
}

// Heads of lines made of the names the rules read in any case, names that
// differ from them by a byte or in length, and the bytes that end names,
// values and lines, read whole and cut at every length; the head's end
// searched whole and on from the cut before.
TEST(request_head, its_fields_and_end_are_those_a_plain_reading_finds) {
    const std::vector<std::string> names = {
        "Host",
        "hOST",
        "Hos",
        "Hostt",
        "Origin",
        "ORIGIN",
        "Cookie",
        "cookie2",
        "Accept",
        "Accept-Encoding",
        "Authorization",
        "AUTHORIZATIO",
        "Purpose",
        "X-Purpose",
        "X-Moz",
        "x-mo",
        "X-Mozz",
        "Sec-Purpose",
        "Sec-Fetch-Site",
        "sec-fetch-MODE",
        "Sec-Fetch-Dest",
        "Sec-Fetch-Sitx",
        "Sec-Fetch-User",
        "Sec-Ch-Ua",
        "sec-ch-ua-mobile",
        "User-Agent",
        "Referer",
        "",
        "\r",
        "Ho\rst",
        "Sec\rFetch\rSite",
        "X\rMoz",
        "x\rPURPOSE",
        "Sec\rPurpose",
        "sec-fetch-dest\r",
    };
    const std::vector<std::string> colons = {":", ": ", " :", "", "\t:\t", "::"};
    const std::vector<std::string> values = {"", "v", "127.0.0.1", " a b ", "x:y", "\r", "\t"};
    const std::vector<std::string> ends = {"\r\n", "\r\n", "\n", "\r", "", "\r\r\n"};
    auto any = [](std::mt19937& random, const std::vector<std::string>& of) -> const std::string& {
        return of[random() % of.size()];
    };
    std::mt19937 random(20270102);
    for (int round = 0; round < 300; ++round) {
        std::string head = round % 2 ? "HTTP/1.1\r\n" : "HTTP/1.1\n";
        std::size_t lines = std::uniform_int_distribution<std::size_t>(0, 6)(random);
        for (std::size_t i = 0; i < lines; ++i)
            head +=
                any(random, names) + any(random, colons) + any(random, values) + any(random, ends);
        head += "\r\nHost: after\r\n";
        bool missed = false;  // by the cut before
        for (std::size_t cut = 0; cut <= head.size(); ++cut) {
            std::string_view read = std::string_view(head).substr(0, cut);
            std::optional<std::size_t> length = head_length_plainly(read);
            bool resumed_differs = missed && head_length(read, cut - 1) != length;
            missed = !length;
            if (described(read_head_fields(read)) != described(read_plainly(read)) ||
                head_length(read) != length || resumed_differs) {
                ADD_FAILURE() << "the head \"" << read << "\"";
                return;
            }
        }
    }
}

TEST(request_head, its_length_counts_up_to_the_blank_line_whole_or_cut) {
    const std::string head = "HTTP/1.1\r\nHost: x\r\n\r\n";
    for (std::size_t cut = 0; cut < head.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(head_length(std::string_view(head).substr(0, cut)), std::nullopt);
    }
    EXPECT_EQ(head_length(head), head.size());
    EXPECT_EQ(head_length(head + "body"), head.size());
    EXPECT_EQ(head_length("HTTP/1.1\nHost: x\n\nbody"), 18u);
    EXPECT_EQ(head_length("\r\n\r\n"), 4u);  // an empty rest of the request line
    // No bytes at all, not even a buffer.
    EXPECT_EQ(head_length(std::string_view()), std::nullopt);
    EXPECT_FALSE(read_head_fields(std::string_view()).host.present());
}

// Searched again after each piece, from where the last search ended, as the
// server does while a head trickles in: the end is found where a whole
// search finds it, however the head is cut.
TEST(request_head, its_end_is_found_when_searched_piece_by_piece) {
    const std::string heads[] = {
        "HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\nbody",
        "HTTP/1.1\nA: 1\n\n",
        "\r\n\r\n",
        "HTTP/1.1\r\nA: \r\r\n\n",
    };
    for (const std::string& head : heads) {
        std::optional<std::size_t> whole = head_length(head);
        for (std::size_t piece : {1, 2, 3, 5}) {
            SCOPED_TRACE(head + " in pieces of " + std::to_string(piece));
            std::optional<std::size_t> found;
            std::size_t searched = 0;
            for (std::size_t have = piece; !found; have += piece) {
                std::string_view read = std::string_view(head).substr(0, have);
                // The blank line may straddle two pieces, so the search must take account of bytes
                // before `searched`. In the second head, read byte by byte, the first of the
                // closing \n ends one piece and the second comes alone in the next.
                found = head_length(read, searched);
                searched = read.size();
                // Without this a head whose end is missed would loop on, since substr clamps and
                // the text no longer grows.
                if (have >= head.size()) break;
            }
            // A piece may carry body bytes along: the first head ends at 34, but pieces of 5 find
            // it with 35 bytes read.
            EXPECT_EQ(found, whole);
        }
    }
}

}  // namespace
