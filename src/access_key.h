// The access key: a secret made at each start (or given), handed to the
// app's web view once in the address it opens, kept there in a cookie, and
// asked of every request. Pure: texts in, verdicts out; the key's bytes come
// from files::get_random.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "call_error.h"

// The query parameter that hands the key over.
inline constexpr std::string_view key_parameter = "pocket-serve-key";

// How many random bytes a made key holds: 128 bits, as many as a guess must
// find.
inline constexpr std::size_t key_bytes = 16;

// The length a given key may have, in characters: 22 is what key_bytes
// come to in base64url, and a longer key is no harm.
inline constexpr std::size_t shortest_key = 22;
inline constexpr std::size_t longest_key = 128;

// Whether `text` may be a key: shortest_key to longest_key characters of
// A-Z, a-z, 0-9, "-" and "_", which need no escaping in a cookie, a query
// or a header.
bool is_key_text(std::string_view text);

// The rule is_key_text checks, as an error message states it.
inline constexpr std::string_view key_rule =
    "token must be true, false or a string of 22 to 128 characters of A-Z, a-z, 0-9, \"-\" and "
    "\"_\"";

// `bytes` in base64url without padding.
std::string base64url(std::span<const unsigned char> bytes);

// A new key: key_bytes from the kernel's random source (getrandom, or
// /dev/urandom where the kernel lacks the call or a sandbox refuses it), in
// base64url. Fails with the OS error of any other failure.
result<std::string> make_key();

// Whether `given` is `key`, in a time that does not depend on where they
// differ.
bool key_matches(std::string_view given, std::string_view key);

// The cookie that keeps the key for the server on `port`:
// "pocket-serve-<port>". Cookies are kept per host, not per port: the name
// tells the servers of one host apart.
std::string key_cookie_name(std::uint16_t port);

// Whether one `name=value` pair of `cookie`, a Cookie field's value (pairs
// separated by ";", blanks around them), is `name` with the value `key`.
bool cookie_carries_key(std::string_view cookie, std::string_view name, std::string_view key);

// Whether `authorization`, an Authorization field's value, is "Bearer"
// (any case), blanks, and `key`.
bool bearer_carries_key(std::string_view authorization, std::string_view key);

// What a request's target says of the handover: `values` are how many
// key_parameter members its query holds, `all_match` whether every one of
// them is the key, and `rest` the target without them (without "?" when
// nothing of the query is left).
struct handover_target {
    unsigned values = 0;
    bool all_match = false;
    std::string rest;
};

// The handover in `target` (a request target: path, then perhaps "?" and
// a query of "&"-separated members), as handover_target.
handover_target read_handover(std::string_view target, std::string_view key);

// `target` with the value of every key_parameter member of its query
// replaced by "*", so that no record holds a key; unchanged when it has none.
std::string target_without_key(std::string_view target);
