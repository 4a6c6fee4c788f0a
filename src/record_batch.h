// Response records held for a batched response callback, and when to hand
// them over. A call into JavaScript costs far more than the record it
// carries, so the records of connections that queue up are told together;
// held records cost the log its timeliness, so none is held while the
// server has nothing else to do, nor for long when it is busy.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "deadlines.h"
#include "response_record.h"

using record_time = deadlines::time_point;

// Enough records that the call's own cost is spread thin; few enough that
// one batch's objects take no noticeable time or memory in JavaScript.
inline constexpr std::size_t record_batch_limit = 64;
// The longest a record waits while connections keep coming: a request log
// read as it grows (a terminal, tail -f) still looks live.
inline constexpr std::chrono::milliseconds record_batch_age{100};

// Whether `held` records, the first of them held since `first_held`, are
// handed over at `now`: at once when no other connection waits, else once
// they reach record_batch_limit or the oldest reaches record_batch_age.
bool hand_over_records(std::size_t held, record_time first_held, record_time now,
                       bool others_waiting);

// Records with their own copies of their texts, kept from one batch to the
// next so that a steady load allocates nothing.
class record_batch {
public:
    void add(const response_record& record, record_time now);
    std::size_t size() const { return count_; }
    record_time first_held() const { return first_held_; }
    // The records held, valid until the next add or clear.
    std::span<const response_record> records();
    void clear() { count_ = 0; }

private:
    std::vector<response_record> records_;
    // Each record's texts, by index.
    std::vector<std::string> targets_;
    std::vector<std::string> errors_;
    std::vector<std::string> routes_;
    std::size_t count_ = 0;
    record_time first_held_{};
};
