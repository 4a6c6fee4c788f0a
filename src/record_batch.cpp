#include "record_batch.h"

bool hand_over_records(std::size_t held, record_time first_held, record_time now,
                       bool others_waiting) {
    if (held == 0) return false;
    if (!others_waiting || held >= record_batch_limit) return true;
    return now - first_held >= deadlines::record_batch_age;
}

void record_batch::add(const response_record& record, record_time now) {
    if (count_ == 0) first_held_ = now;
    if (count_ == records_.size()) {
        records_.emplace_back();
        targets_.emplace_back();
        errors_.emplace_back();
        routes_.emplace_back();
    }
    records_[count_] = record;
    // The texts are copied; the views are pointed at the copies only when
    // the records are handed over, since growing the list moves them.
    targets_[count_].assign(record.target);
    errors_[count_].assign(record.error);
    routes_[count_].assign(record.route);
    ++count_;
}

std::span<const response_record> record_batch::records() {
    for (std::size_t i = 0; i < count_; ++i) {
        records_[i].target = targets_[i];
        records_[i].error = errors_[i];
        records_[i].route = routes_[i];
    }
    return std::span(records_.data(), count_);
}
