#pragma once
// Simulated wall clock and one-shot timers: advance() runs due timers in time order. The clock
// may be read from any thread (a sender's worker); the timers belong to the test's thread.

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>

#include "app/timing.h"

namespace ritmora::test {

class FakeTime final : public Clock, public Timers {
public:
    static constexpr double START = 1'700'000'000.0;

    double now() const override { return t_.load(); }

    TimerId after_ms(int ms, Fn fn) override {
        TimerId id = next_id_++;
        pending_[id] = Pending{t_ + std::max(ms, 0) / 1000.0, seq_++, std::max(ms, 0), std::move(fn)};
        last_delay_ms_ = std::max(ms, 0);
        return id;
    }
    TimerId at(double instant, Fn fn) override {
        TimerId id = next_id_++;
        pending_[id] = Pending{std::max(instant, t_.load()), seq_++, 0, std::move(fn)};
        return id;
    }
    void cancel(TimerId id) override { pending_.erase(id); }

    // Runs every timer due up to now + secs, each at its own instant, then sets the clock there.
    void advance(double secs) { advance_to(t_.load() + secs); }
    void advance_to(double end) {
        for (;;) {
            auto it = std::min_element(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) {
                return a.second.due != b.second.due ? a.second.due < b.second.due : a.second.seq < b.second.seq;
            });
            if (it == pending_.end() || it->second.due > end) break;
            t_ = std::max(t_.load(), it->second.due);
            Fn fn = std::move(it->second.fn);
            pending_.erase(it);
            if (fn) fn();
        }
        t_ = std::max(t_.load(), end);
    }
    // Moves the clock without running timers (a stalled UI thread).
    void jump(double secs) { t_ = t_.load() + secs; }

    std::optional<double> due_of(TimerId id) const {
        auto it = pending_.find(id);
        if (it == pending_.end()) return std::nullopt;
        return it->second.due;
    }
    std::optional<int> delay_of(TimerId id) const {
        auto it = pending_.find(id);
        if (it == pending_.end()) return std::nullopt;
        return it->second.ms;
    }
    int last_delay_ms() const { return last_delay_ms_; }
    std::size_t pending() const { return pending_.size(); }

private:
    struct Pending {
        double due;
        std::uint64_t seq;
        int ms;
        Fn fn;
    };
    std::atomic<double> t_{START};
    TimerId next_id_ = 1;
    std::uint64_t seq_ = 0;
    int last_delay_ms_ = -1;
    std::map<TimerId, Pending> pending_;
};

}  // namespace ritmora::test
