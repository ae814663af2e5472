#include "audio/server_capture.h"

#if !defined(_WIN32) && defined(RITMORA_HAVE_PULSE)

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace ritmora::audio {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto CONNECT_LIMIT = std::chrono::seconds(3);  // connecting, and the stream's set-up
constexpr int SETUP_SLICE_US = 50'000;                   // one main-loop wait while setting up
constexpr double FRAGMENT_S = 0.02;                      // what the server hands over at most at once
constexpr std::size_t MAX_BLOCKS_PER_FRAGMENT = 16;
// Where the server hands over less than a block at a time (it renders often for another client),
// the thread sleeps until a fragment's worth is due and then reads what came, instead of waking
// for each piece; every so many fragments it listens again to see whether that still holds.
constexpr std::size_t NAP_RECHECK_FRAGMENTS = 128;
constexpr auto NAP_LIMIT = std::chrono::milliseconds(50);
constexpr double NAP_TIME_SLACK_S = 0.05;  // s, a larger gap between measure and expected time re-anchors

class PulseCapture final : public ServerCapture {
public:
    PulseCapture(double rate, int channels, unsigned long frames_per_block, InputCallback callback)
        : rate_(rate),
          channels_(channels),
          block_frames_(frames_per_block),
          frame_bytes_(sizeof(float) * static_cast<std::size_t>(channels)),
          callback_(std::move(callback)),
          block_(frames_per_block * static_cast<std::size_t>(channels)) {}

    ~PulseCapture() override {
        if (thread_.joinable()) {
            running_.store(false, std::memory_order_release);
            pa_mainloop_wakeup(loop_);
            thread_.join();
        }
        if (stream_) {
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        if (ctx_) {
            pa_context_set_state_callback(ctx_, nullptr, nullptr);
            pa_context_disconnect(ctx_);
            pa_context_unref(ctx_);
        }
        if (loop_) pa_mainloop_free(loop_);
    }
    PulseCapture(const PulseCapture&) = delete;
    PulseCapture& operator=(const PulseCapture&) = delete;

    // Connects and sets the stream up (not yet read); false and *error on failure.
    bool connect(std::string* error) {
        loop_ = pa_mainloop_new();
        if (loop_) ctx_ = pa_context_new(pa_mainloop_get_api(loop_), "Ritmora");
        if (!ctx_) return fail_setup(error, "The sound server's client library could not start");
        if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return fail_setup(error, server_text("Cannot reach the sound server"));
        const auto deadline = Clock::now() + CONNECT_LIMIT;
        while (pa_context_get_state(ctx_) != PA_CONTEXT_READY)
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)) || !setup_turn(deadline))
                return fail_setup(error, server_text("Cannot reach the sound server"));

        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(rate_),
                                  static_cast<std::uint8_t>(channels_)};
        pa_channel_map map{};
        if (!pa_sample_spec_valid(&spec) ||
            !pa_channel_map_init_auto(&map, static_cast<unsigned>(channels_), PA_CHANNEL_MAP_DEFAULT))
            return fail_setup(error, "The sound server cannot record " + std::to_string(channels_) + " channels at " +
                                         std::to_string(static_cast<long>(rate_)) + " Hz");
        stream_ = pa_stream_new(ctx_, "Input", &spec, &map);
        if (!stream_) return fail_setup(error, server_text("Cannot record from the sound server"));
        // The server may hand over a few blocks at a time (about 20 ms): each is dated by its own
        // capture time, and the thread wakes a few times less.
        pa_buffer_attr attr;
        attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(blocks_per_fragment() * block_frames_ * frame_bytes_);
        if (pa_stream_connect_record(stream_, nullptr, &attr, PA_STREAM_ADJUST_LATENCY) < 0)
            return fail_setup(error, server_text("Cannot record from the sound server"));
        while (pa_stream_get_state(stream_) != PA_STREAM_READY)
            if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) || !setup_turn(deadline))
                return fail_setup(error, server_text("The sound server did not start the recording"));
        return true;
    }

    std::size_t blocks_per_fragment() const {
        const double blocks = FRAGMENT_S * rate_ / static_cast<double>(block_frames_);
        return std::clamp<std::size_t>(static_cast<std::size_t>(blocks), 1, MAX_BLOCKS_PER_FRAGMENT);
    }

    void start() override {
        if (thread_.joinable()) return;
        pa_context_set_state_callback(ctx_, &PulseCapture::on_context_state, this);
        pa_stream_set_state_callback(stream_, &PulseCapture::on_stream_state, this);
        pa_stream_set_overflow_callback(stream_, &PulseCapture::on_overflow, this);
        pa_stream_set_read_callback(stream_, &PulseCapture::on_read, this);
        running_.store(true, std::memory_order_release);
        thread_ = std::thread([this] { run(); });
    }

    std::optional<std::string> failure() const override {
        if (!failed_.load(std::memory_order_acquire)) return std::nullopt;
        return failure_text_;
    }

private:
    std::string server_text(const std::string& what) const {
        const int code = ctx_ ? pa_context_errno(ctx_) : PA_ERR_UNKNOWN;
        return what + ": " + (code == PA_OK ? "no answer" : pa_strerror(code));
    }
    static bool fail_setup(std::string* error, const std::string& text) {
        if (error) *error = text;
        return false;
    }
    // One bounded turn of the loop while setting up; false once the deadline has passed.
    bool setup_turn(Clock::time_point deadline) {
        if (Clock::now() >= deadline) return false;
        return pa_mainloop_prepare(loop_, SETUP_SLICE_US) >= 0 && pa_mainloop_poll(loop_) >= 0 &&
               pa_mainloop_dispatch(loop_) >= 0;
    }

    // The capture's thread: the loop until the destructor stops it or the server goes away.
    void run() {
        while (running_.load(std::memory_order_acquire)) {
            int result = 0;
            if (nap_until_) {
                std::this_thread::sleep_until(std::min(*nap_until_, Clock::now() + NAP_LIMIT));
                nap_until_.reset();
                napped_ = true;
                while ((result = pa_mainloop_iterate(loop_, 0, nullptr)) > 0) {
                }
                napped_ = false;
            } else {
                result = pa_mainloop_iterate(loop_, 1, nullptr);
            }
            if (result < 0) {
                fail("the sound server's main loop failed");
                return;
            }
        }
    }

    void fail(const char* text) {
        if (failed_.load(std::memory_order_relaxed)) return;
        failure_text_ = text;
        failed_.store(true, std::memory_order_release);
    }

    static void on_context_state(pa_context* c, void* user) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c)))
            static_cast<PulseCapture*>(user)->fail("the connection to the sound server was lost");
    }
    static void on_stream_state(pa_stream* s, void* user) {
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s)))
            static_cast<PulseCapture*>(user)->fail("the sound server ended the recording");
    }
    static void on_overflow(pa_stream*, void* user) { static_cast<PulseCapture*>(user)->overflow_ = true; }
    // `readable` bytes wait in the client library. A fragment that does not complete a block stays
    // there, costing no calls into the library; the one that completes it reads them all.
    static void on_read(pa_stream*, std::size_t readable, void* user) {
        auto* self = static_cast<PulseCapture*>(user);
        const std::size_t have = self->filled_ + readable / self->frame_bytes_;
        if (!self->napped_ && have < self->blocks_per_fragment() * self->block_frames_)
            self->nap_mode_ = true;  // woken for less than a fragment
        if (have < self->block_frames_) return;
        self->read_all();
    }

    // Everything the server has handed over, in whole blocks; a part block waits for the next.
    // The newest frame counts as captured now; a block's age is what was captured after it.
    void read_all() {
        const Clock::time_point now_point = Clock::now();
        const double now = std::chrono::duration<double>(now_point.time_since_epoch()).count();
        const std::size_t readable = pa_stream_readable_size(stream_);
        if (readable == static_cast<std::size_t>(-1)) return;
        const std::size_t queued = readable / frame_bytes_;
        std::size_t taken = 0;  // frames of this pass so far
        bool delivered = false;
        for (;;) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream_, &data, &bytes) < 0) {
                fail("the sound server's stream failed");
                return;
            }
            if (bytes == 0) break;
            const auto* src = static_cast<const float*>(data);  // null: a hole, taken as silence
            std::size_t frames = bytes / frame_bytes_;
            while (frames > 0) {
                const std::size_t n = std::min(frames, block_frames_ - filled_);
                float* dst = block_.data() + filled_ * static_cast<std::size_t>(channels_);
                const std::size_t values = n * static_cast<std::size_t>(channels_);
                if (src) {
                    std::memcpy(dst, src, values * sizeof(float));
                    src += values;
                } else {
                    std::fill(dst, dst + values, 0.0f);
                }
                filled_ += n;
                frames -= n;
                taken += n;
                if (filled_ == block_frames_) {
                    const std::size_t later = queued > taken ? queued - taken : 0;
                    deliver(capture_time(now - static_cast<double>(later + block_frames_) / rate_),
                            static_cast<double>(later) / rate_);
                    filled_ = 0;
                    delivered = true;
                }
            }
            pa_stream_drop(stream_);
        }
        if (delivered) plan_next_read(now_point);
    }

    // A block's capture time from the read's measure. After a nap the newest frame came some
    // time before the read, so there the time runs on from the previous block's, at the nominal
    // rate, as long as the measure stays near it: the uneven measures would only make the clock's
    // rate look uneven.
    double capture_time(double measured) {
        const bool follow = napped_ && next_capture_ > 0.0 && std::fabs(measured - next_capture_) < NAP_TIME_SLACK_S;
        const double t = follow ? next_capture_ : measured;
        next_capture_ = t + static_cast<double>(block_frames_) / rate_;
        return t;
    }

    // After a pass that delivered: in nap mode, the next read waits until a fragment is due.
    void plan_next_read(Clock::time_point now) {
        if (++fragments_ % NAP_RECHECK_FRAGMENTS == 0) nap_mode_ = false;
        if (!nap_mode_) return;
        const std::size_t fragment = blocks_per_fragment() * block_frames_;
        const double due_s = static_cast<double>(fragment - std::min(fragment, filled_)) / rate_;
        nap_until_ = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(due_s));
    }

    void deliver(double adc_time, double age) {
        InputBlock b;
        b.interleaved = block_.data();
        b.frames = block_frames_;
        b.channels = channels_;
        b.rate = rate_;
        b.adc_time = adc_time;
        b.age = age;
        b.input_overflow = overflow_;
        overflow_ = false;
        try {
            callback_(b);
        } catch (...) {
            // The block is dropped; the next one goes on.
        }
    }

    const double rate_;
    const int channels_;
    const std::size_t block_frames_, frame_bytes_;
    const InputCallback callback_;
    pa_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
    pa_stream* stream_ = nullptr;
    std::thread thread_;
    std::atomic<bool> running_{false};
    // Written once by the capture's thread before failed_ is set; read after it is seen set.
    std::string failure_text_;
    std::atomic<bool> failed_{false};
    // The capture's thread only.
    std::vector<float> block_;
    std::size_t filled_ = 0;  // frames of block_ filled
    bool nap_mode_ = false;   // the server hands over less than a fragment at a time
    bool napped_ = false;     // the loop's turns after a nap: what came during it
    std::optional<Clock::time_point> nap_until_;
    std::size_t fragments_ = 0;
    double next_capture_ = 0.0;  // the next block's expected capture time, s
    bool overflow_ = false;      // the server lost input since the last block
};

}  // namespace

std::unique_ptr<ServerCapture> connect_server_capture(double rate, int channels, unsigned long frames_per_block,
                                                      InputCallback callback, std::string* error) {
    if (!(rate >= 1.0 && rate <= PA_RATE_MAX) || channels < 1 || channels > static_cast<int>(PA_CHANNELS_MAX) ||
        frames_per_block == 0 || !callback) {
        if (error) *error = "The sound server cannot record this stream";
        return nullptr;
    }
    auto capture = std::make_unique<PulseCapture>(rate, channels, frames_per_block, std::move(callback));
    if (!capture->connect(error)) return nullptr;
    return capture;
}

}  // namespace ritmora::audio

#else

namespace ritmora::audio {

std::unique_ptr<ServerCapture> connect_server_capture(double, int, unsigned long, InputCallback, std::string* error) {
    if (error) *error = "This build records the sound server through its ALSA devices only";
    return nullptr;
}

}  // namespace ritmora::audio

#endif
