#pragma once
// The clock and the one-shot timers of the controller, behind small interfaces so the policy and
// the metronome run on simulated time in tests.
// Thread contract: UI thread only (SystemClock::now is safe on any thread).

#include <cstdint>
#include <functional>
#include <unordered_map>

#include <QObject>

namespace ritmora {

// Wall-clock seconds since the epoch, fractional.
class Clock {
public:
    virtual ~Clock() = default;
    virtual double now() const = 0;
};

// A pending one-shot timer; 0 means none.
using TimerId = std::uint64_t;

class Timers {
public:
    using Fn = std::function<void()>;
    virtual ~Timers() = default;
    // Runs fn once on the UI thread after `ms` milliseconds (negative counts as 0).
    virtual TimerId after_ms(int ms, Fn fn) = 0;
    // Runs fn once at an absolute wall-clock instant (at once when it has passed).
    virtual TimerId at(double instant_s, Fn fn) = 0;
    // Forgets a pending timer; unknown or fired ids are ignored.
    virtual void cancel(TimerId id) = 0;
};

class SystemClock final : public Clock {
public:
    double now() const override;
};

// Single-shot precise Qt timers on the thread of the owning object.
class QtTimers final : public QObject, public Timers {
public:
    explicit QtTimers(const Clock& clock, QObject* parent = nullptr);
    ~QtTimers() override;

    TimerId after_ms(int ms, Fn fn) override;
    TimerId at(double instant_s, Fn fn) override;
    void cancel(TimerId id) override;
    std::size_t pending() const { return by_qt_id_.size(); }

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    struct Pending {
        TimerId id;
        Fn fn;
    };
    const Clock& clock_;
    TimerId next_id_ = 1;
    std::unordered_map<int, Pending> by_qt_id_;
    std::unordered_map<TimerId, int> qt_id_of_;
};

}  // namespace ritmora
