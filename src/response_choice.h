// Which response a request gets, from the access verdict, the routes and the
// site: pure, so that the order of the rules can be read and tested apart
// from the sockets.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access.h"
#include "call_error.h"
#include "route_match.h"
#include "site_index.h"

// A route's handler: given the wildcard texts, writes the response body into
// `body` (replacing what it held), or returns its failure: one marked
// call_error::route_fault is answered with a 500 and the server goes on, any
// other ends the server.
using route_handler =
    std::function<result<void>(std::span<const std::string_view> captures, std::string& body)>;

// What a failure of a route's own code does: ends the server, as the
// failure of anything the server calls does, or is answered with a 500
// (the handlers made for it mark such failures call_error::route_fault).
enum class route_error_mode { end, answer };

struct route {
    std::string pattern;
    route_handler handler;
};

struct compiled_route {
    compiled_route(route r)
        : pattern(std::move(r.pattern)), matcher(pattern), handler(std::move(r.handler)) {}
    std::string pattern;
    route_matcher matcher;
    route_handler handler;
};

// The first route whose pattern matches `target`, its wildcard texts in
// `captures`; null when none does.
const compiled_route* find_route(const std::vector<compiled_route>& routes, std::string_view target,
                                 std::vector<std::string_view>& captures);

enum class response_kind {
    refused,          // 403: the access rules refuse it (choice::refused says why)
    route,            // the route's handler answers
    folder_redirect,  // 301 to the target with a "/" added
    page,             // a stored page
    not_found,        // 404
};

struct response_choice {
    response_kind kind;
    verdict refused = verdict::pass;        // for refused
    const compiled_route* route = nullptr;  // for route; its wildcard texts in captures
    const stored_page* page = nullptr;      // for page
};

// The response to a request for `target` that the access rules judged
// `judged` (judge_request): refused requests go no further; routes are
// matched before the site; a cross-site navigation opens a stored page, and
// only the routes `cross_site` allows; a speculative request opens a
// stored page and no route; with `file_addresses` the site also
// answers the files' own addresses (site_index_answer).
response_choice choose_response(verdict judged, const cross_site_allowance& cross_site,
                                const std::vector<compiled_route>& routes, const site_index& index,
                                std::string_view target, bool file_addresses,
                                std::vector<std::string_view>& captures);
