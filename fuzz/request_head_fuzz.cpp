// What follows a request target, as arbitrary bytes: the head's end must be
// found where a whole search finds it however the bytes arrive, and judging
// a request under any rules only reads the bytes, and every field value
// read from them lies within them.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

#include "access.h"
#include "request_head.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    const std::size_t piece = provider.ConsumeIntegralInRange<std::size_t>(1, 64);
    const bool hosts_checked = provider.ConsumeBool();
    const bool cross_site = provider.ConsumeBool();
    const bool route_open = provider.ConsumeBool();
    const bool loopback = provider.ConsumeBool();
    const std::string method = provider.ConsumeRandomLengthString(8);
    const std::string name = provider.ConsumeRandomLengthString(32);
    const std::string bytes = provider.ConsumeRemainingBytesAsString();
    const std::string_view all(bytes);

    std::optional<std::size_t> whole = head_length(all);
    check(!whole || (*whole >= 2 && *whole <= all.size()));
    // Searched piece by piece from where the last search ended, it ends at
    // the first prefix that holds the whole head.
    std::optional<std::size_t> found;
    std::size_t searched = 0;
    for (std::size_t have = std::min(piece, all.size()); !found; have += piece) {
        have = std::min(have, all.size());
        found = head_length(all.substr(0, have), searched);
        searched = have;
        if (have == all.size()) break;
    }
    check(found == whole);

    access_rules rules;
    rules.hosts.checked = hosts_checked;
    rules.hosts.loopback_literals_only = loopback;
    if (std::optional<std::string> entry = allowed_host_entry(name)) {
        rules.hosts.names.push_back(*entry);
    }
    rules.cross_site.checked = cross_site;
    if (route_open) rules.cross_site.routes.push_back(name);
    const head_fields fields = read_head_fields(all);
    // Every value read lies within the bytes.
    for (const head_field* field : {&fields.host, &fields.origin, &fields.sec_fetch_site,
                                    &fields.sec_purpose, &fields.cookie}) {
        check(!field->present() ||
              (field->value().data() >= all.data() &&
               field->value().data() + field->value().size() <= all.data() + all.size()));
    }
    verdict judged = judge_request(rules, method, "", fields);
    if (!rules.need_whole_head()) check(judged == verdict::pass);
    if (judged != verdict::pass) check(!refusal_text(judged, fields).empty());
    check(!refusal_text(verdict::speculative_refused, fields).empty());
    return 0;
}
