// What follows a request target, as arbitrary bytes: the head's end must be
// found where a whole search finds it however the bytes arrive, and judging
// a request under any rules only reads the bytes.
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
    if (std::optional<std::string> entry = allowed_host_entry(name)) {
        rules.hosts.names.push_back(*entry);
    }
    rules.cross_site.checked = cross_site;
    if (route_open) rules.cross_site.routes.push_back(name);
    verdict judged = judge_request(rules, method, all);
    if (!rules.need_whole_head()) check(judged == verdict::pass);
    if (judged != verdict::pass) check(!refusal_text(judged, all).empty());
    return 0;
}
