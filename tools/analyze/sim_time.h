#pragma once
// Simulated wall clock and one-shot timers for the controller's classes: run_until() fires the
// timers due by an instant in the order of their instants (ties: the order they were armed).
// Thread contract: one thread.

#include <cstdint>
#include <map>
#include <utility>

#include "app/timing.h"

namespace ritmora::analyze {

class SimTime final : public Clock, public Timers {
public:
    explicit SimTime(double start) : now_(start) {}

    double now() const override { return now_; }
    TimerId after_ms(int ms, Fn fn) override { return at(now_ + (ms > 0 ? ms : 0) / 1000.0, std::move(fn)); }
    TimerId at(double instant_s, Fn fn) override {
        const TimerId id = next_id_++;
        due_.emplace(Key{instant_s > now_ ? instant_s : now_, id}, std::move(fn));
        when_[id] = instant_s > now_ ? instant_s : now_;
        return id;
    }
    void cancel(TimerId id) override {
        auto it = when_.find(id);
        if (it == when_.end()) return;
        due_.erase(Key{it->second, id});
        when_.erase(it);
    }

    // Fires every timer due up to `instant` (each at its own instant), then sets the clock there.
    void run_until(double instant) {
        while (!due_.empty() && due_.begin()->first.first <= instant) {
            auto it = due_.begin();
            now_ = it->first.first;
            Fn fn = std::move(it->second);
            when_.erase(it->first.second);
            due_.erase(it);
            if (fn) fn();
        }
        if (instant > now_) now_ = instant;
    }

private:
    using Key = std::pair<double, TimerId>;
    double now_;
    TimerId next_id_ = 1;
    std::map<Key, Fn> due_;
    std::map<TimerId, double> when_;
};

}  // namespace ritmora::analyze
