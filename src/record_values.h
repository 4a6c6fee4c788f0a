// The values a response record may carry in its status and its refused
// word. This is the one place a new one is added: the record's type
// (index.d.ts, which lib/launcher.d.ts takes it from) and its descriptions
// (docs/options.md, docs/command.md) are checked against these tables by
// test/e2e/options.test.js, and the command's log writes the words as the
// records bring them.
#pragma once

#include <string_view>

#include "access.h"

// The statuses of the responses the server sends (500: a route that failed,
// under route_error_mode::answer); a record of a connection
// sent none has status 0 (undefined in JavaScript).
inline constexpr int record_statuses[] = {200, 301, 303, 403, 404, 500};

// Each refusal's word in its record, as `refused: "<word>"` and the
// command's log "refused:<word>".
struct refusal_word {
    verdict why;
    std::string_view word;
};
inline constexpr refusal_word refusal_words[] = {
    {verdict::host_refused, "host"},
    {verdict::cross_site_refused, "cross-site"},
    {verdict::speculative_refused, "speculative"},
    {verdict::key_refused, "key"},
};

// The word of a refusal; empty for a verdict that refuses nothing.
constexpr std::string_view refusal_word_of(verdict why) {
    for (const refusal_word& w : refusal_words)
        if (w.why == why) return w.word;
    return {};
}
