#include "site_index.h"

#include <cstring>

#include "request_target.h"

std::size_t text_hash::operator()(std::string_view text) const {
    constexpr std::uint64_t multiplier = 0xFF51AFD7ED558CCDu;
    std::uint64_t hash = 0x9E3779B97F4A7C15u ^ text.size();
    auto mix = [&](std::uint64_t word) {
        hash = (hash ^ word) * multiplier;
        hash ^= hash >> 29;
    };
    std::size_t at = 0;
    for (; at + sizeof(std::uint64_t) <= text.size(); at += sizeof(std::uint64_t)) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + at, sizeof word);
        mix(word);
    }
    std::uint64_t rest = 0;
    for (; at < text.size(); ++at) rest = rest << 8 | static_cast<unsigned char>(text[at]);
    mix(rest);
    hash = (hash ^ (hash >> 33)) * multiplier;
    return static_cast<std::size_t>(hash ^ (hash >> 33));
}

namespace {

// The name of the file at `path` (after its last "/").
std::string_view file_name(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Whether the scan names the file at `path` by its folder (site_key).
bool is_index_file_name(std::string_view path) {
    return file_name(path).ends_with("index.html");
}

}  // namespace

std::string site_key(std::string_view path) {
    std::size_t slash = path.rfind('/');
    if (is_index_file_name(path)) {
        return std::string(slash == std::string_view::npos ? std::string_view{}
                                                           : path.substr(0, slash));
    }
    std::size_t dot = path.rfind('.');
    if (dot != std::string_view::npos && path.substr(dot + 1) == "html") {
        return std::string(path.substr(0, dot));
    }
    return std::string(path);
}

const stored_page* site_index_find(const site_index& index, std::string_view target) {
#if defined(__cpp_lib_generic_unordered_lookup) && __cpp_lib_generic_unordered_lookup >= 201811L
    auto found = index.find(target);
#else
    // A C++ library without lookup by another key type (GCC 10's) needs a
    // string; a target short enough for the string's own buffer costs no
    // allocation.
    auto found = index.find(std::string(target));
#endif
    return found == index.end() ? nullptr : &found->second;
}

namespace {

const stored_page* find_with_suffix(const site_index& index, std::string_view path,
                                    std::string_view suffix, std::string& scratch) {
    scratch.assign(path);
    scratch.append(suffix);
    return site_index_find(index, scratch);
}

}  // namespace

site_answer site_index_answer(const site_index& index, std::string_view target, bool file_addresses,
                              std::string& scratch) {
    if (!file_addresses) return {site_index_find(index, target)};
    std::string_view path = target_path(target);
    // Most paths hold no "%": they are looked up as they came.
    std::string decoded;
    if (path.find('%') != std::string_view::npos) {
        if (!percent_decode(path, decoded)) return {};
        path = decoded;
    }
    if (path.empty() || path.ends_with('/'))
        return {find_with_suffix(index, path, "index.html", scratch)};
    if (path.ends_with(".html")) return {site_index_find(index, path)};
    if (const stored_page* file = site_index_find(index, path)) return {file};
    if (const stored_page* page = find_with_suffix(index, path, ".html", scratch)) return {page};
    return {nullptr, find_with_suffix(index, path, "/index.html", scratch) != nullptr};
}
