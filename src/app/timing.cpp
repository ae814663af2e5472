/*
 * Supplies wall-clock seconds and one-shot timers built on Qt's repeating ones. A pending timer
 * sits in two maps, by Qt id for firing and by its own id for cancelling, and both entries must go
 * together.
 */
#include "app/timing.h"

#include <chrono>
#include <cmath>

#include <QTimerEvent>

namespace ritmora {

double SystemClock::now() const {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

QtTimers::QtTimers(const Clock& clock, QObject* parent) : QObject(parent), clock_(clock) {}

QtTimers::~QtTimers() {
    for (auto& [qt_id, p] : by_qt_id_) killTimer(qt_id);
}

TimerId QtTimers::after_ms(int ms, Fn fn) {
    int qt_id = startTimer(ms < 0 ? 0 : ms, Qt::PreciseTimer);
    if (qt_id == 0) return 0;
    TimerId id = next_id_++;
    by_qt_id_[qt_id] = Pending{id, std::move(fn)};
    qt_id_of_[id] = qt_id;
    return id;
}

TimerId QtTimers::at(double instant_s, Fn fn) {
    double ms = (instant_s - clock_.now()) * 1000.0;
    // Clamped so the cast fits an int: 1.5 s ahead gives 1500, a past or non-finite instant 0.
    int delay = std::isfinite(ms) ? static_cast<int>(std::fmin(std::fmax(ms, 0.0), 2.0e9)) : 0;
    return after_ms(delay, std::move(fn));
}

void QtTimers::cancel(TimerId id) {
    auto it = qt_id_of_.find(id);
    if (it == qt_id_of_.end()) return;
    killTimer(it->second);
    by_qt_id_.erase(it->second);
    qt_id_of_.erase(it);
}

void QtTimers::timerEvent(QTimerEvent* event) {
    int qt_id = event->timerId();
    killTimer(qt_id);
    auto it = by_qt_id_.find(qt_id);
    if (it == by_qt_id_.end()) return;
    // The callback is moved out and both entries erased before it runs, because it may itself arm
    // or cancel timers.
    Fn fn = std::move(it->second.fn);
    qt_id_of_.erase(it->second.id);
    by_qt_id_.erase(it);
    if (fn) fn();
}

}  // namespace ritmora
