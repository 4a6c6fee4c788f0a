/*
 * Makes the access key and looks for it in the places a request may carry it: a cookie, an
 * Authorization value and the query of the target. The three readers cut their text into views
 * without copying and leave the verdict to key_matches, so the comparison rule lives in one place.
 * The two functions that work on a target share one way of splitting its query, but one drops the
 * key's members while the other masks their values. No state is kept between calls.
 */
#include "access_key.h"

#include <algorithm>

#include "files.h"
#include "request_head.h"

bool is_key_text(std::string_view text) {
    if (text.size() < shortest_key || text.size() > longest_key) return false;
    // The ranges are spelled out so that the locale has no say in what counts as a letter or
    // digit.
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

std::string base64url(std::span<const unsigned char> bytes) {
    constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t bits = 0;
    int held = 0;
    for (unsigned char byte : bytes) {
        // Bits already written out are shifted off the top of the 32; at most 4 unwritten ones are
        // held here, so none of those is lost.
        bits = (bits << 8) | byte;
        held += 8;
        while (held >= 6) {
            held -= 6;
            out += digits[(bits >> held) & 63];
        }
    }
    // The leftover bits are filled with zeros on the right: 16 bytes are 128 bits, 21 digits take
    // 126, and the last 2 make the 22nd digit. The single byte 0xff gives "_w".
    if (held > 0) out += digits[(bits << (6 - held)) & 63];
    return out;
}

result<std::string> make_key() {
    std::array<unsigned char, key_bytes> bytes{};
    // An OS error returns from here; an empty optional does not, and leads to the second source,
    // which is handed the whole array again.
    std::optional<std::size_t> filled = TRY(files::get_random(bytes));
    // getrandom gives up to 256 bytes whole once the kernel's source is
    // ready; a short count would still be no key to hand out.
    if (!filled || *filled != bytes.size()) TRY(files::read_urandom(bytes));
    return base64url(bytes);
}

bool key_matches(std::string_view given, std::string_view key) {
    // Every byte of the key is compared whatever the given text holds, so
    // that the time tells nothing of how much of a guess was right.
    unsigned char differs = given.size() == key.size() ? 0 : 1;
    for (std::size_t i = 0; i < key.size(); ++i) {
        // Zero stands in past the end of a shorter text. It cannot produce a match, as the
        // differing length has already set differs.
        unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        differs |= g ^ static_cast<unsigned char>(key[i]);
    }
    return differs == 0;
}

std::string key_cookie_name(std::uint16_t port) {
    return "pocket-serve-" + std::to_string(port);
}

bool cookie_carries_key(std::string_view cookie, std::string_view name, std::string_view key) {
    bool found = false;
    while (!cookie.empty()) {
        std::size_t semicolon = cookie.find(';');
        std::string_view pair = without_blanks(cookie.substr(0, semicolon));
        // Without a semicolon the pair just taken was the last, and the empty view ends the loop.
        cookie =
            semicolon == std::string_view::npos ? std::string_view() : cookie.substr(semicolon + 1);
        // Only the first "=" splits, so a value may hold others; a pair without one is passed
        // over.
        std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos) continue;
        if (without_blanks(pair.substr(0, equals)) != name) continue;
        // Each pair of the name is compared: a stale key beside the new one
        // (a cookie of another path) still lets the new one through.
        found |= key_matches(without_blanks(pair.substr(equals + 1)), key);
    }
    return found;
}

bool bearer_carries_key(std::string_view authorization, std::string_view key) {
    constexpr std::string_view scheme = "bearer";
    std::string_view value = without_blanks(authorization);
    // A value no longer than the scheme is refused here, so rest below has a first character to
    // look at.
    if (value.size() <= scheme.size() ||
        !equal_ignoring_case(value.substr(0, scheme.size()), scheme))
        return false;
    std::string_view rest = value.substr(scheme.size());
    // A blank must follow the scheme: "bearerabc" is refused, not read as the key "abc".
    if (rest.front() != ' ' && rest.front() != '\t') return false;
    return key_matches(without_blanks(rest), key);
}

namespace {

// Calls `each(member)` for every "&"-separated member of `query` (without
// its "?"), empty ones too.
template <class member_function>
void for_each_member(std::string_view query, member_function each) {
    for (;;) {
        std::size_t amp = query.find('&');
        each(query.substr(0, amp));
        // The check comes after the call, so the last member is passed on too and an empty query
        // gives one empty member.
        if (amp == std::string_view::npos) return;
        query = query.substr(amp + 1);
    }
}

std::string_view member_name(std::string_view member) {
    // Without "=" find gives npos and the whole member is the name, so a bare key_parameter counts
    // as one with an empty value.
    return member.substr(0, member.find('='));
}

}  // namespace

handover_target read_handover(std::string_view target, std::string_view key) {
    handover_target read;
    std::size_t question = target.find('?');
    if (question == std::string_view::npos) return read;
    read.rest.assign(target.substr(0, question));
    std::string kept;
    bool all_match = true;
    for_each_member(target.substr(question + 1), [&](std::string_view member) {
        if (member_name(member) != key_parameter) {
            // Empty members are dropped, so "/a?x=1&&pocket-serve-key=K&y=2" leaves "/a?x=1&y=2".
            if (member.empty()) return;
            kept += kept.empty() ? "" : "&";
            kept += member;
            return;
        }
        ++read.values;
        std::size_t equals = member.find('=');
        std::string_view value =
            equals == std::string_view::npos ? std::string_view() : member.substr(equals + 1);
        // One wrong value spoils the verdict even beside a right one, unlike in
        // cookie_carries_key, where one right value is enough.
        all_match &= key_matches(value, key);
    });
    // all_match starts out true, so a query with no key member has to be ruled out by the count.
    read.all_match = read.values > 0 && all_match;
    if (read.values == 0) {
        // With nothing to take out, the target is given back as it came, empty members included.
        read.rest.assign(target);
    } else if (!kept.empty()) {
        read.rest += '?';
        read.rest += kept;
    }
    return read;
}

std::string target_without_key(std::string_view target) {
    std::size_t question = target.find('?');
    if (question == std::string_view::npos ||
        target.find(key_parameter, question) == std::string_view::npos)
        return std::string(target);
    std::string hidden(target.substr(0, question + 1));
    bool first = true;
    for_each_member(target.substr(question + 1), [&](std::string_view member) {
        // hidden already holds the path and "?", so a flag, not its emptiness, tells the first
        // member; empty members keep their "&".
        if (!first) hidden += '&';
        first = false;
        // A member longer than its name has an "=", and even an empty value after it becomes "*";
        // the bare name has no value to hide and is copied.
        if (member_name(member) == key_parameter && member.size() > key_parameter.size()) {
            hidden += key_parameter;
            hidden += "=*";
        } else {
            hidden += member;
        }
    });
    return hidden;
}
