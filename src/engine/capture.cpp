/*
 * Runs one audio source from opening to its end, passing samples, set-up calls and error texts to
 * a CaptureSink. The device path tries candidate inputs in turn; once one opens, blocks arrive
 * through a callback while the calling thread polls the run flag, the stream and a watchdog. The
 * loopback path reads blocks itself and leaves the watchdog to a helper thread, since a stuck read
 * could not check it. Both block their caller, so stopping them means clearing the shared run
 * flag.
 */
#include "engine/capture.h"

#include <cmath>
#include <exception>
#include <thread>

#include "engine/watchdog.h"

namespace ritmora::engine {

using namespace capture_consts;

std::vector<std::optional<int>> device_candidates(std::optional<int> device_index,
                                                  std::span<const audio::DeviceInfo> devices) {
    std::vector<std::optional<int>> out{device_index};
    // No index means no name to compare, so the single empty candidate goes on as it is.
    if (!device_index) return out;
    const audio::DeviceInfo* cfg = nullptr;
    for (const audio::DeviceInfo& d : devices)
        if (d.index == *device_index) cfg = &d;
    // An index absent from the list is still tried, alone.
    if (!cfg) return out;
    const std::string& name = cfg->name;
    for (const audio::DeviceInfo& d : devices) {
        if (d.index == *device_index || d.max_input_channels <= 0) continue;
        // Either name may be the shorter one: "USB Mic" matches "USB Mic (2)" in both directions.
        // An empty name is a prefix of every name and so matches too.
        if (d.name == name || name.starts_with(d.name) || d.name.starts_with(name)) out.push_back(d.index);
    }
    return out;
}

double device_stream_rate(const std::optional<audio::DeviceInfo>& info) {
    // The negated test also sends NaN to the fallback. What passes is at least 1, so truncation
    // (44100.7 to 44100) never yields 0.
    if (!info || !(info->default_samplerate >= 1.0)) return FALLBACK_RATE;
    return std::trunc(info->default_samplerate);
}

audio::InputCallback device_block_handler(const CaptureSink& sink) {
    // The sink is held by reference and must outlive every stream using this callback.
    return [&sink](const audio::InputBlock& b) {
        // Relaxed order is enough: the counter publishes no other data.
        if (b.input_overflow && sink.input_overflows) sink.input_overflows->fetch_add(1, std::memory_order_relaxed);
        try {
            sink.block(b.interleaved, b.frames, b.channels, b.rate, b.adc_time, b.age);
        } catch (...) {
            // A failing callback must not take PortAudio's thread down; the next block goes on.
        }
    };
}

void run_device_path(const CaptureSink& sink, std::optional<int> device_index, unsigned long hop_size) {
    std::optional<std::string> last_failure;
    try {
        // Declared first, so the session is destroyed after any stream opened below.
        audio::PortAudioSession session;
        if (!session.ok()) {
            sink.error(session.error());
            return;
        }
        std::vector<std::optional<int>> candidates{device_index};
        try {
            const std::vector<audio::DeviceInfo> devices = audio::list_devices();
            candidates = device_candidates(device_index, devices);
        } catch (...) {
            // The lookup failed: only the configured device is tried.
        }
        // The watchdog and both callbacks stand outside the loop because each stream calls into
        // them; they must be destroyed after it.
        CaptureWatchdog watchdog;
        const audio::InputCallback blocks = device_block_handler(sink);
        const audio::InputCallback handler = [&watchdog, &blocks](const audio::InputBlock& b) {
            // Arrival is noted before the sink runs, so a block whose analysis throws still counts
            // as received.
            watchdog.block();
            blocks(b);
        };
        for (const std::optional<int>& candidate : candidates) {
            audio::InputStream stream;
            if (std::optional<std::string> err = stream.open(candidate, hop_size, handler, sink.prepare)) {
                last_failure = *err;
                continue;
            }
            // Reached only after a successful open; a refused candidate never arms it.
            watchdog.arm();
            while (sink.running->load()) {
                std::this_thread::sleep_for(DEVICE_POLL);
                std::optional<std::string> lost;
                // The stream's own reason takes precedence; the watchdog is asked only when there
                // is none.
                if (std::optional<std::string> why = stream.failure())
                    lost = input_stopped_text(*why);
                else
                    lost = watchdog.check();
                // The flag is read again because a stop may have come during the sleep; a loss
                // noticed then is not reported.
                if (lost && sink.running->load()) {
                    // Said before the close: closing a stream whose device has gone may take long.
                    sink.error(*lost);
                    break;
                }
            }
            // Once a stream has opened, no further candidate is tried, even if the input was lost.
            stream.close();
            return;
        }
    } catch (const std::exception& e) {
        // Replaces the text of any candidate refused earlier, so the exception is what gets
        // reported.
        last_failure = e.what();
    }
    sink.error(last_failure ? *last_failure : std::string(NO_DEVICE_OPENED));
}

std::string loopback_not_found_text(const std::string& name) { return "Loopback device not found: '" + name + "'"; }

std::string loopback_failed_text(const audio::LoopbackError& last) {
    return "Loopback recording failed \u2014 try a different device in Settings.\n(" + last.kind + ": " + last.text +
           ")";
}

namespace {

// Records at one rate until the run flag clears (true) or the recorder fails (false, *last set).
bool record_at_rate(const CaptureSink& sink, audio::LoopbackFacility& facility, const audio::LoopbackEndpoint& ep,
                    int rate, unsigned long hop_size, audio::LoopbackError* last) {
    try {
        audio::LoopbackError err;
        std::unique_ptr<audio::LoopbackRecorder> rec = facility.open(ep, rate, &err);
        if (!rec) {
            *last = err;
            return false;
        }
        // At least one channel, so the buffer below is not sized to zero by a recorder that
        // reports none.
        const int channels = std::max(1, rec->channels());
        // An exception here lands in the outer handler and fails this rate, unlike one thrown by
        // the block callbacks further down.
        sink.prepare(static_cast<double>(rate), channels);
        std::vector<float> buf(hop_size * static_cast<std::size_t>(channels));
        // A read that never returns is noticed from a thread of its own; the run then ends.
        CaptureWatchdog watchdog;
        watchdog.arm();
        // Declared after the watchdog it refers to, hence destroyed before it. The flag test keeps
        // a requested stop from being reported as an error.
        const WatchdogThread watch(watchdog, [&sink](const std::string& text) {
            if (sink.running->load()) sink.error(text);
        });
        while (sink.running->load() && !watch.fired()) {
            if (!rec->read(buf.data(), hop_size, &err)) {
                // The watchdog has already ended this run, so a read error now returns true and no
                // other rate is tried.
                if (watch.fired()) return true;
                *last = err;
                return false;
            }
            // A block that arrives after the watchdog fired is dropped.
            if (watch.fired()) return true;
            watchdog.block();
            try {
                // The clock is read before the block is analysed, so analysis time does not delay
                // this block's measurement.
                sink.loopback_clock(hop_size, static_cast<double>(rate));
                sink.block(buf.data(), hop_size, channels, static_cast<double>(rate), std::nullopt, 0.0);
            } catch (...) {
                // A failing callback is not a recording failure; the next block goes on.
            }
        }
        return true;
    } catch (const std::exception& e) {
        *last = {"Exception", e.what()};
        return false;
    }
}

}  // namespace

void run_loopback_path(const CaptureSink& sink, audio::LoopbackFacility& facility, const std::string& name,
                       unsigned long hop_size) {
    // Ends the thread's use of the facility (COM on Windows) after everything else, errors included.
    struct ThreadScope {
        audio::LoopbackFacility* facility = nullptr;
        // The pointer stays null until thread_init succeeds, so thread_exit is never called for a
        // failed init.
        ~ThreadScope() {
            if (facility) facility->thread_exit();
        }
    } scope;
    try {
        audio::LoopbackError err;
        if (!facility.thread_init(&err)) {
            sink.error(err.text);
            return;
        }
        scope.facility = &facility;
        const std::vector<audio::LoopbackEndpoint> endpoints = facility.capture_endpoints(&err);
        // An empty list alone is no error; either filled field of err marks one.
        if (!err.kind.empty() || !err.text.empty()) {
            sink.error(err.text);
            return;
        }
        const audio::LoopbackEndpoint* ep = nullptr;
        for (const audio::LoopbackEndpoint& e : endpoints) {
            if (e.is_loopback && e.name == name) {
                // Points into endpoints, which must stay unchanged while recording runs. The first
                // match wins.
                ep = &e;
                break;
            }
        }
        if (!ep) {
            sink.error(loopback_not_found_text(name));
            return;
        }
        audio::LoopbackError last;
        // A recorder that fails midway also moves on to the next rate, with a new recorder and
        // another prepare. Each failure overwrites last, so the final text describes the last rate
        // tried.
        for (int rate : LOOPBACK_RATES)
            if (record_at_rate(sink, facility, *ep, rate, hop_size, &last)) return;
        sink.error(loopback_failed_text(last));
    } catch (const std::exception& e) {
        sink.error(e.what());
    }
}

}  // namespace ritmora::engine
