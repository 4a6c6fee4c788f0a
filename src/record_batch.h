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
#include "sizes.h"

using record_time = deadlines::time_point;

// Whether `held` records, the first of them held since `first_held`, are
// handed over at `now`: at once when no other connection waits, else once
// they reach record_batch_limit (sizes.h) or the oldest reaches
// deadlines::record_batch_age.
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
