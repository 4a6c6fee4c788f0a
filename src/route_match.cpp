#include "route_match.h"

#include <algorithm>

namespace {

constexpr std::size_t none = std::string_view::npos;

// A set of positions in the target: either every position, or a sorted list.
struct position_set {
    bool every = false;
    std::vector<std::size_t> sorted;

    // The largest position not above `limit`, or none.
    std::size_t last_at_most(std::size_t limit) const {
        if (every) return limit;
        auto after = std::upper_bound(sorted.begin(), sorted.end(), limit);
        return after == sorted.begin() ? none : *(after - 1);
    }
};

// End of the line that holds `from`: the next line feed at or after it.
class line_ends {
public:
    explicit line_ends(std::string_view text) : text_(text) {}
    std::size_t of(std::size_t from) {
        if (cached_ == none || from > cached_ || from < start_) {
            start_ = from;
            cached_ = text_.find('\n', from);
            if (cached_ == none) cached_ = text_.size();
        }
        return cached_;
    }

private:
    std::string_view text_;
    std::size_t start_ = 0;
    std::size_t cached_ = none;
};

// Calls visit(q) for each position q where `literal` occurs in `text`, in
// increasing order, until visit returns false.
template <class Visit>
void for_each_occurrence(std::string_view text, std::string_view literal, Visit visit) {
    if (literal.empty()) {
        for (std::size_t q = 0; q <= text.size(); ++q)
            if (!visit(q)) return;
        return;
    }
    for (std::size_t q = text.find(literal); q != none; q = text.find(literal, q + 1))
        if (!visit(q)) return;
}

}  // namespace

byte_set::byte_set(std::string_view text) {
    for (char c : text) add(static_cast<unsigned char>(c));
}

bool byte_set::contains_all(const byte_set& other) const {
    for (std::size_t i = 0; i < words_.size(); ++i)
        if ((other.words_[i] & ~words_[i]) != 0) return false;
    return true;
}

route_matcher::route_matcher(std::string_view pattern) {
    std::size_t start = 0;
    for (;;) {
        std::size_t star = pattern.find('*', start);
        literals_.emplace_back(pattern.substr(start, star == none ? none : star - start));
        text_length_ += literals_.back().size();
        if (star == none) break;
        start = star + 1;
    }
    for (char c : pattern)
        if (c != '*') required_.add(static_cast<unsigned char>(c));
}

// With literals L0 * L1 * ... * Lk, let A(i) be the positions where Li occurs
// and the rest of the pattern after it can still match. A wildcard that starts
// at p may end at any q in [p, end of p's line], so the rest from Li on is
// possible from p exactly when the last position of A(i) not beyond that line
// end is at least p; being greedy, the wildcard ends at that last position.
// A(k) is every occurrence of Lk; the sets are built from k down to 1, then
// the leftmost occurrence of L0 that can go on fixes the start, and one pass
// forward reads off the greedy captures. Each set costs one scan of the
// target, so the whole match is near linear for any pattern.
bool route_matcher::match(std::string_view target, const byte_set& target_bytes,
                          std::vector<std::string_view>& captures) const {
    captures.clear();
    if (!long_enough_for(target) || !target_bytes.contains_all(required_)) return false;
    std::size_t k = literals_.size() - 1;
    if (k == 0) return target.find(literals_[0]) != none;
    // A literal that occurs nowhere rules the route out before any position
    // set is built, which is most routes of a large map.
    for (const std::string& literal : literals_)
        if (target.find(literal) == none) return false;

    line_ends line_end(target);
    auto can_continue = [&](const position_set& next, std::size_t from) {
        std::size_t last = next.last_at_most(line_end.of(from));
        return last != none && last >= from;
    };

    std::vector<position_set> possible(k + 1);
    if (literals_[k].empty()) {
        possible[k].every = true;
    } else {
        for_each_occurrence(target, literals_[k], [&](std::size_t q) {
            possible[k].sorted.push_back(q);
            return true;
        });
    }
    for (std::size_t i = k - 1; i >= 1; --i) {
        if (possible[i + 1].sorted.empty() && !possible[i + 1].every) return false;
        line_end = line_ends(target);
        for_each_occurrence(target, literals_[i], [&](std::size_t q) {
            if (can_continue(possible[i + 1], q + literals_[i].size()))
                possible[i].sorted.push_back(q);
            return true;
        });
    }

    line_end = line_ends(target);
    std::size_t start = none;
    for_each_occurrence(target, literals_[0], [&](std::size_t q) {
        if (!can_continue(possible[1], q + literals_[0].size())) return true;
        start = q;
        return false;
    });
    if (start == none) return false;

    std::size_t from = start + literals_[0].size();
    for (std::size_t i = 1; i <= k; ++i) {
        std::size_t end = possible[i].last_at_most(line_end.of(from));
        captures.push_back(target.substr(from, end - from));
        from = end + literals_[i].size();
    }
    return true;
}

std::string build_route_regex(std::string_view pattern) {
    constexpr std::string_view escaped = "#$&()*+-.?[\\]^{|}~";
    std::string text;
    for (char c : pattern) {
        if (escaped.find(c) != none) text += '\\';
        text += c;
    }
    std::string regex;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '*') {
            regex += "(.*)";
            ++i;
        } else {
            regex += text[i];
        }
    }
    return regex;
}
