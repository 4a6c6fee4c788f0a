#include "site_index.h"

#include <cstring>

#include "request_target.h"

namespace {

template <typename word>
std::uint64_t load(const char* at) {
    word value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// The bytes of `text` after its last whole eight, in one word: they are
// read in at most two loads, which may overlap each other or the whole
// words before (the length, mixed in as well, tells the keys apart), so
// that a short key takes no loop over its bytes.
std::uint64_t tail_word(std::string_view text) {
    const std::size_t size = text.size();
    const char* bytes = text.data();
    if (size >= sizeof(std::uint64_t))
        return size % sizeof(std::uint64_t) == 0 ? 0 : load<std::uint64_t>(bytes + size - 8);
    if (size >= 4) return load<std::uint32_t>(bytes) | load<std::uint32_t>(bytes + size - 4) << 32;
    if (size == 0) return 0;
    auto byte = [&](std::size_t at) {
        return std::uint64_t{static_cast<unsigned char>(bytes[at])};
    };
    return byte(0) | byte(size / 2) << 8 | byte(size - 1) << 16;
}

}  // namespace

std::size_t text_hash::operator()(std::string_view text) const {
    constexpr std::uint64_t multiplier = 0xFF51AFD7ED558CCDu;
    std::uint64_t hash = 0x9E3779B97F4A7C15u;
    auto mix = [&](std::uint64_t word) {
        hash = (hash ^ word) * multiplier;
        hash ^= hash >> 29;
    };
    for (std::size_t at = 0; at + sizeof(std::uint64_t) <= text.size(); at += sizeof(std::uint64_t))
        mix(load<std::uint64_t>(text.data() + at));
    mix(tail_word(text));
    // The length in a round of its own: in the seed, its bits could cancel
    // those of a first word read from a key of another length.
    mix(text.size());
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
