#pragma once
// The two capture paths: a PortAudio input stream (device path) and the loopback recorder.
// Thread contract: run_* on the engine thread; the device path's block handler runs on
// PortAudio's callback thread and never blocks.

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/input_stream.h"
#include "audio/loopback.h"
#include "audio/portaudio_system.h"

namespace ritmora::engine {

// Capture tuning.
namespace capture_consts {
inline constexpr std::chrono::milliseconds DEVICE_POLL{50};                          // run-flag poll on the device path
inline constexpr std::array<int, 4> LOOPBACK_RATES = {44100, 48000, 96000, 192000};  // Hz, in order
inline constexpr double FALLBACK_RATE = 44100.0;                                     // Hz, device without a rate
}  // namespace capture_consts

// Where a capture path delivers its work. Every member is set.
struct CaptureSink {
    const std::atomic<bool>* running = nullptr;
    // One block, interleaved frames x channels, at `rate`; adc_time on the device path only; age:
    // how long ago its last frame was captured (a block handed over behind others), else 0.
    std::function<void(const float*, unsigned long, int, double, std::optional<double>, double)> block;
    // Loopback path, right after each read, before the block.
    std::function<void(unsigned long frames, double rate)> loopback_clock;
    // Engine thread, once a stream or recorder is open at `rate` with `channels`, before its first
    // block: build the rate-dependent state.
    std::function<void(double rate, int channels)> prepare;
    std::function<void(const std::string&)> error;
    // Blocks before which PortAudio lost input (counted only; the analysis goes on). Optional.
    std::atomic<long long>* input_overflows = nullptr;
};

// The devices to try: the configured one, then every other input device whose name equals its
// name, is a prefix of it or begins with it, in index order.
std::vector<std::optional<int>> device_candidates(std::optional<int> device_index,
                                                  std::span<const audio::DeviceInfo> devices);

// The rate a device's stream runs at: its default rate truncated, 44100 when it gives none.
double device_stream_rate(const std::optional<audio::DeviceInfo>& info);

// The stream callback of the device path.
audio::InputCallback device_block_handler(const CaptureSink& sink);

void run_device_path(const CaptureSink& sink, std::optional<int> device_index, unsigned long hop_size);
void run_loopback_path(const CaptureSink& sink, audio::LoopbackFacility& facility, const std::string& name,
                       unsigned long hop_size);

// Texts of the path's own failures.
inline constexpr const char* NO_DEVICE_OPENED = "No matching audio device could be opened.";
std::string loopback_not_found_text(const std::string& name);
std::string loopback_failed_text(const audio::LoopbackError& last);

}  // namespace ritmora::engine
