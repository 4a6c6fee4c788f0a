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
#include "response.h"
#include "route_match.h"
#include "site_index.h"
#include "site_scan.h"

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

// A route ready to match, with the header part of its 200 responses made
// once: their type and cache rule follow from the pattern and the serve
// call's `content` rules alone (the site_rules' content, which the server
// then answers with).
struct compiled_route {
    compiled_route(route r, content_rules content = {})
        : pattern(std::move(r.pattern)),
          matcher(pattern),
          handler(std::move(r.handler)),
          header(format_response(content_headers_for_name(pattern, content), {})) {}
    std::string pattern;
    route_matcher matcher;
    route_handler handler;
    std::string header;
};

// The first route whose pattern matches `target`, its wildcard texts in
// `captures`; null when none does.
const compiled_route* find_route(const std::vector<compiled_route>& routes, std::string_view target,
                                 std::vector<std::string_view>& captures);

enum class response_kind {
    refused,          // 403: the access rules refuse it (choice::refused says why)
    key_handover,     // 303 to the target without the key, setting its cookie
    route,            // the route's handler answers
    folder_redirect,  // 301 to the target with a "/" added
    page,             // a stored page
    fallback,         // the site's fallback page (site_pages), with 200
    not_found,        // 404, with the site's not-found page when it has one
};

struct response_choice {
    response_kind kind;
    verdict refused = verdict::pass;        // for refused
    const compiled_route* route = nullptr;  // for route; its wildcard texts in captures
    const stored_page* page =
        nullptr;  // for page, fallback, and not_found when the site has its page
};

// What the server answers from and by which rules: fixed for the whole
// serve call, the same for every connection, and held by whoever runs it
// (run_server) for as long as it serves.
struct server_inputs {
    const access_rules& access;
    // Compiled with the site's content rules (compiled_route), so that the
    // routes' answers are typed and cached as the site's are.
    const std::vector<compiled_route>& routes;
    const site_index& index;
    const site_pages& special;    // the pages that answer what finds nothing
    bool file_addresses = false;  // the site is found by its files' own paths
};

// Whether the site's fallback may answer the target: its last path segment
// (up to the first "?") has no ".", which a file's address mostly has.
bool fallback_fits(std::string_view target);

// The response to a request for `target` that the access rules judged
// `judged` (judge_request) against the server's `inputs`: refused requests
// go no further, nor does the key's handover; a navigation without the key
// runs only the routes the access rules' `cross_site` allows, and opens nothing else; routes are
// matched before the site; a cross-site navigation opens a stored page, and
// only the routes `cross_site` allows; a speculative request opens a
// stored page and no route; with `inputs.file_addresses` the site is found by the
// files' own paths (site_index_answer, which `lookup` serves). What finds
// nothing gets the site's fallback page when the request is a `navigation`
// (is_document_navigation) and the target fits it (fallback_fits), else the
// 404, with the site's not-found page if any.
response_choice choose_response(const server_inputs& inputs, verdict judged,
                                std::string_view target, bool navigation,
                                std::vector<std::string_view>& captures, std::string& lookup);
