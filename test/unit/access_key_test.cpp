/*
 * Checks the access key from its text form up to the verdict on a request that does or does not
 * carry it. The early tests feed single strings to the functions that make, compare, find and hide
 * a key. The later ones build rules with access_rules_for, parse a made-up head and pass both to
 * judge_request, so they also fix which check wins when several apply. The tests share two
 * constant keys, one right and one wrong, and otherwise keep no state, so they can run in any
 * order. Most are tables whose loop names the failing case.
 */
#include "access_key.h"

#include <gtest/gtest.h>

#include <string>

#include "access.h"
#include "listen_address.h"
#include "request_head.h"

namespace {

const std::string key = "AAAAAAAAAAAAAAAAAAAAAA";  // 22 characters
// The wrong key of these tests. It has the form of a key, so that a refusal comes from comparing
// it and not from its shape.
const std::string other = "BAAAAAAAAAAAAAAAAAAAAA";

TEST(access_key, key_texts_are_22_to_128_url_safe_characters) {
    struct text_case {
        std::string text;
        bool fits;
    };
    // The one-character refusals are 21 good characters and one bad one, 22 in all, so the length
    // fits and only the character can fail. The last case is 20 characters and one letter of two
    // UTF-8 bytes, again 22 bytes. The zero byte is added as a counted string because a "\0"
    // literal would append nothing and leave a text refused for its length.
    const text_case cases[] = {
        {key, true},
        {std::string(128, 'z'), true},
        {"azAZ09-_azAZ09-_azAZ09", true},
        {std::string(21, 'a'), false},
        {std::string(129, 'a'), false},
        {"", false},
        {std::string(21, 'a') + "=", false},
        {std::string(21, 'a') + " ", false},
        {std::string(21, 'a') + ";", false},
        {std::string(21, 'a') + "+", false},
        {std::string(21, 'a') + std::string(1, '\0'), false},
        {std::string(20, 'a') + "\xc3\xa9", false},
    };
    // The trace puts the case's text into a failure's message, and EXPECT lets the remaining cases
    // run after one fails.
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_key_text(c.text), c.fits);
    }
}

TEST(access_key, base64url_has_no_padding_and_uses_dash_and_underscore) {
    auto encoded = [](std::string_view bytes) {
        return base64url({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
    };
    EXPECT_EQ(encoded(""), "");
    // One byte gives two characters: 0x66 is 011001 10, and the last two bits are filled up with
    // zeros to 100000, so the values are 25 ("Z") and 32 ("g"). Padded base64 would add "==".
    EXPECT_EQ(encoded("f"), "Zg");
    EXPECT_EQ(encoded("fo"), "Zm8");
    EXPECT_EQ(encoded("foo"), "Zm9v");
    EXPECT_EQ(encoded("foob"), "Zm9vYg");
    // The bits 111110 111111 1111(00) are the values 62, 63 and 60. The first two are "+" and "/"
    // in plain base64, which is where the URL-safe alphabet differs.
    EXPECT_EQ(encoded("\xfb\xff"), "-_8");
}

TEST(access_key, a_made_key_is_16_random_bytes_as_22_characters) {
    result<std::string> first = make_key();
    result<std::string> second = make_key();
    // An ASSERT, since the lines below read both values, which a failed result does not have.
    ASSERT_TRUE(first.ok() && second.ok());
    // 16 bytes are 128 bits: 21 characters of six bits hold 126 and a 22nd holds the last two.
    EXPECT_EQ(first.value().size(), shortest_key);
    EXPECT_TRUE(is_key_text(first.value()));
    EXPECT_NE(first.value(), second.value());
}

TEST(access_key, only_the_whole_key_matches) {
    EXPECT_TRUE(key_matches(key, key));
    // The doubled key both begins and ends with the right one, so matching a prefix or a suffix
    // would wrongly accept it.
    for (const std::string& given : {std::string(), key.substr(1), key + "A", other, key + key,
                                     std::string("aAAAAAAAAAAAAAAAAAAAAA")}) {
        SCOPED_TRACE(given);
        EXPECT_FALSE(key_matches(given, key));
    }
}

TEST(access_key, a_cookie_field_carries_the_key_in_a_pair_of_its_name) {
    // Browsers do not keep cookies apart by port, so the port in the name is what separates two
    // servers on one host.
    const std::string name = key_cookie_name(8080);
    EXPECT_EQ(name, "pocket-serve-8080");
    struct cookie_case {
        std::string value;  // of a Cookie field
        bool carries;
    };
    // The name must match whole and in its case, and ends at the first "=": in
    // "a=pocket-serve-8080=..." the pair's name is "a". Spaces around name and value are dropped.
    // Only ";" separates pairs, so ",b=2" becomes part of the value and spoils it.
    const cookie_case cases[] = {
        {"pocket-serve-8080=" + key, true},
        {"a=1; pocket-serve-8080=" + key + "; b=2", true},
        {"a=1;pocket-serve-8080=" + key, true},
        {"  pocket-serve-8080 = " + key + "  ", true},
        // A stale key beside the new one: one pair fits.
        {"pocket-serve-8080=" + other + "; pocket-serve-8080=" + key, true},
        {"pocket-serve-8080=" + other, false},
        {"pocket-serve-8080=" + key.substr(1), false},
        {"pocket-serve-8080=" + key + "A", false},
        {"pocket-serve-8080=x" + key, false},
        {"pocket-serve-8080=" + key + "x", false},
        {"pocket-serve-8080=" + key + ",b=2", false},
        {"pocket-serve-8081=" + key, false},
        {"pocket-serve-80800=" + key, false},
        {"Pocket-Serve-8080=" + key, false},
        {"xpocket-serve-8080=" + key, false},
        {"a=pocket-serve-8080=" + key, false},
        {"pocket-serve-8080", false},
        {"", false},
        {";;;", false},
    };
    for (const cookie_case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(cookie_carries_key(c.value, name, key), c.carries);
    }
}

TEST(access_key, authorization_carries_the_key_as_a_bearer_token) {
    struct bearer_case {
        std::string value;  // of the Authorization field
        bool carries;
    };
    // The scheme's name matches in any case and needs white space after it, of any of the lengths
    // shown. White space after the key is dropped, but a further word on either side of the key
    // refuses the field.
    const bearer_case cases[] = {
        {"Bearer " + key, true},
        {"bearer " + key, true},
        {"BEARER  \t" + key, true},
        {"Bearer " + key + " ", true},
        {"Bearer" + key, false},
        {"Basic " + key, false},
        {"Bearer " + other, false},
        {"Bearer " + key + "A", false},
        {"Bearer " + key + " x", false},
        {"Bearer x " + key, false},
        {key, false},
        {"Bearer", false},
        {"", false},
    };
    for (const bearer_case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(bearer_carries_key(c.value, key), c.carries);
    }
}

TEST(access_key, the_handover_takes_the_parameter_out_of_the_target) {
    struct handover_case {
        // Written without the leading "/", unlike the recorded targets further down.
        std::string target;
        unsigned values;
        // False also when the parameter is absent, so it is not vacuously true for zero values.
        bool all_match;
        std::string rest;
    };
    const std::string p = std::string(key_parameter) + "=";
    // A "?" left with nothing after it goes too: "app/?" and the key leave "app/". A parameter
    // without "=" still counts as one value, one that does not match. Every occurrence is removed,
    // right or wrong, and one wrong value among two makes all_match false.
    const handover_case cases[] = {
        {"", 0, false, ""},
        {"app?a=1", 0, false, "app?a=1"},
        {"?" + p + key, 1, true, ""},
        {"app/?" + p + key, 1, true, "app/"},
        {"app?a=1&" + p + key + "&b=2", 1, true, "app?a=1&b=2"},
        {"app?" + p + key + "&b=2", 1, true, "app?b=2"},
        {"?" + p + other, 1, false, ""},
        {"?" + p, 1, false, ""},
        {"?" + std::string(key_parameter), 1, false, ""},
        {"?" + p + key + "&" + p + other, 2, false, ""},
        {"?" + p + key + "&" + p + key, 2, true, ""},
        // Names that only begin or end like it are other parameters.
        {"?x" + p + key, 0, false, "?x" + p + key},
        {"?" + std::string(key_parameter) + "s=" + key, 0, false,
         "?" + std::string(key_parameter) + "s=" + key},
    };
    for (const handover_case& c : cases) {
        SCOPED_TRACE(c.target);
        handover_target read = read_handover(c.target, key);
        EXPECT_EQ(read.values, c.values);
        EXPECT_EQ(read.all_match, c.all_match);
        EXPECT_EQ(read.rest, c.rest);
    }
}

TEST(access_key, a_recorded_target_shows_no_key) {
    const std::string p = std::string(key_parameter) + "=";
    struct hidden_case {
        std::string target, shown;
    };
    // Each value becomes a single "*", whether it is the right key or not, so the record tells
    // neither the key nor its length. The name without a value, or standing in the path, is left
    // as it is.
    const hidden_case cases[] = {
        {"/app?a=1", "/app?a=1"},
        {"/?" + p + key, "/?" + p + "*"},
        {"/x?a=1&" + p + key + "&" + p + other + "&b", "/x?a=1&" + p + "*&" + p + "*&b"},
        {"/?" + std::string(key_parameter), "/?" + std::string(key_parameter)},
        {"/" + std::string(key_parameter) + "?a", "/" + std::string(key_parameter) + "?a"},
    };
    for (const hidden_case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(target_without_key(c.target), c.shown);
    }
}

// The head after the target, with `fields` (each ending in CR LF).
std::string head_with(std::string_view fields) {
    // The last CR LF is the blank line that ends the head; with no fields the result is
    // "HTTP/1.1\r\n\r\n".
    return "HTTP/1.1\r\n" + std::string(fields) + "\r\n";
}

TEST(access_key, with_a_key_every_request_must_carry_it) {
    access_rules rules = access_rules_for(*parse_listen_address("127.0.0.1", 8080), std::nullopt,
                                          cross_site_allowance{true, {"open/*"}}, key);
    // The cookie cases depend on this name: the same key under port 8081's name must be refused.
    rules.key.cookie_name = key_cookie_name(8080);
    const std::string cookie = "Cookie: pocket-serve-8080=" + key + "\r\n";
    const std::string handover = "?" + std::string(key_parameter) + "=";
    const std::string navigate =
        "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n";
    struct keyed_case {
        const char* name;
        std::string method, target, fields;
        verdict judged;
    };
    // The order of the checks shows where two apply. A foreign Host is refused even with the right
    // key in the target, and a wrong key in the target is refused even beside a good cookie. A
    // good cookie does not excuse a same-site fetch. Without a key, "open/a" gets its own verdict
    // only for a GET that navigates to a document and is no prefetch. Most heads here have no Host
    // field, which the Host check lets through.
    const keyed_case cases[] = {
        {"cookie", "GET", "", cookie, verdict::pass},
        {"bearer", "POST", "api", "Authorization: Bearer " + key + "\r\n", verdict::pass},
        {"no key", "GET", "", "", verdict::key_refused},
        {"wrong key", "GET", "", "Cookie: pocket-serve-8080=" + other + "\r\n",
         verdict::key_refused},
        {"the second Cookie field", "GET", "", "Cookie: a=1\r\n" + cookie, verdict::pass},
        {"another port's cookie", "GET", "", "Cookie: pocket-serve-8081=" + key + "\r\n",
         verdict::key_refused},
        {"handover", "GET", handover + key, "", verdict::key_handover},
        {"handover with the cookie of a wrong one", "GET", handover + other, cookie,
         verdict::key_refused},
        {"the Host check first", "GET", handover + key, "Host: evil.test\r\n",
         verdict::host_refused},
        {"a keyless navigation", "GET", "open/a", navigate, verdict::keyless_navigation},
        {"a keyless cross-site navigation", "GET", "open/a",
         "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n",
         verdict::keyless_navigation},
        {"a keyless fetch", "GET", "open/a",
         "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n",
         verdict::key_refused},
        {"a keyless post", "POST", "open/a", navigate, verdict::key_refused},
        {"a keyless prefetch", "GET", "open/a", navigate + "Sec-Purpose: prefetch\r\n",
         verdict::key_refused},
        {"a same-site fetch with the cookie", "GET", "api/x",
         cookie + "Sec-Fetch-Site: same-site\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n",
         verdict::cross_site_refused},
        {"a same-site navigation with the cookie", "GET", "api/x",
         cookie + "Sec-Fetch-Site: same-site\r\nSec-Fetch-Mode: navigate\r\n"
                  "Sec-Fetch-Dest: document\r\n",
         verdict::cross_site_navigation},
        {"a prefetch with the cookie", "GET", "", cookie + "Sec-Purpose: prefetch\r\n",
         verdict::speculative},
    };
    for (const keyed_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The head is a temporary, which lives until the whole comparison is done, so the fields'
        // views into it stay valid while the request is judged.
        EXPECT_EQ(judge_request(rules, c.method, c.target, read_head_fields(head_with(c.fields))),
                  c.judged);
    }
}

TEST(access_key, a_key_turns_the_cross_site_check_on_everywhere) {
    access_rules rules =
        access_rules_for(*parse_listen_address("0.0.0.0", 0), std::nullopt, std::nullopt, key);
    // No cross-site allowance is given here, so the check comes from the key alone; the keyless
    // rules below, for the same address, leave it off.
    EXPECT_TRUE(rules.cross_site.checked);
    EXPECT_FALSE(rules.hosts.checked);
    // The key may come in a Cookie or Authorization field, so the head must be read past its first
    // line.
    EXPECT_TRUE(rules.need_whole_head());
    access_rules keyless =
        access_rules_for(*parse_listen_address("0.0.0.0", 0), std::nullopt, std::nullopt);
    EXPECT_FALSE(keyless.cross_site.checked);
}

}  // namespace

namespace {

TEST(access_key, with_a_key_the_cross_site_refusal_names_the_routes_list_alone) {
    // The fields are views into the head: it must outlive them.
    const std::string head = head_with("Host: 127.0.0.1:8080\r\n");
    head_fields fields = read_head_fields(head);
    // The last argument says that a key is in use. The text names the host without its port.
    std::string keyed = refusal_text(verdict::cross_site_refused, fields, true);
    EXPECT_EQ(keyed,
              "A page of another site may not send requests to \"127.0.0.1\": list the route in "
              "the allowCrossSite option (the command's --allow-cross-site-route) to let such a "
              "page open it.\n");
    // Without that argument the text also offers setting an option "to true", which the keyed text
    // above must not suggest.
    EXPECT_NE(refusal_text(verdict::cross_site_refused, fields).find("to true"), std::string::npos);
}

}  // namespace
