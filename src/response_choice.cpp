#include "response_choice.h"

#include "request_head.h"
#include "request_target.h"

const compiled_route* find_route(const std::vector<compiled_route>& routes, std::string_view target,
                                 std::vector<std::string_view>& captures) {
    captures.clear();
    // The set of the target's bytes is made for the first route long enough
    // to match: a short target, such as a page's, mostly needs none.
    byte_set target_bytes;
    bool bytes_made = false;
    for (const compiled_route& r : routes) {
        if (!r.matcher.long_enough_for(target)) continue;
        if (!bytes_made) {
            target_bytes = byte_set(target);
            bytes_made = true;
        }
        if (r.matcher.match(target, target_bytes, captures)) return &r;
    }
    return nullptr;
}

response_choice choose_response(const server_inputs& inputs, verdict judged,
                                std::string_view target, bool navigation,
                                std::vector<std::string_view>& captures, std::string& lookup) {
    const cross_site_allowance& cross_site = inputs.access.cross_site;
    const std::vector<compiled_route>& routes = inputs.routes;
    const site_pages& special = inputs.special;
    if (judged == verdict::host_refused || judged == verdict::cross_site_refused ||
        judged == verdict::key_refused)
        return {response_kind::refused, judged};
    if (judged == verdict::key_handover) return {response_kind::key_handover};
    if (judged == verdict::keyless_navigation) {
        const compiled_route* r = find_route(routes, target, captures);
        if (r && cross_site.checked && cross_site.opens_route(r->pattern))
            return {response_kind::route, verdict::pass, r};
        return {response_kind::refused, verdict::key_refused};
    }
    if (const compiled_route* r = find_route(routes, target, captures)) {
        // Another site's page may open a stored page, and only the routes
        // the rules name: a navigation runs a handler as surely as a fetch.
        if (judged == verdict::cross_site_navigation && !cross_site.opens_route(r->pattern))
            return {response_kind::refused, verdict::cross_site_refused};
        // Nor may a prefetch or prerender run one, whoever asks for it.
        if (judged == verdict::speculative)
            return {response_kind::refused, verdict::speculative_refused};
        return {response_kind::route, verdict::pass, r};
    }
    site_answer answer = site_index_answer(inputs.index, target, inputs.file_addresses, lookup);
    if (answer.to_folder) return {response_kind::folder_redirect};
    if (answer.page) return {response_kind::page, verdict::pass, nullptr, answer.page};
    if (special.fallback && navigation && fallback_fits(target))
        return {response_kind::fallback, verdict::pass, nullptr, &*special.fallback};
    return {response_kind::not_found, verdict::pass, nullptr,
            special.not_found ? &*special.not_found : nullptr};
}

bool fallback_fits(std::string_view target) {
    std::string_view path = target_path(target);
    std::size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return last.find('.') == std::string_view::npos;
}
