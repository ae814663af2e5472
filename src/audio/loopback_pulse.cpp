// The loopback capture facility on Linux: the sound server's own interface (PulseAudio, and
// PipeWire through its PulseAudio server). Every output (sink) is a loopback endpoint named by its
// description; recording it reads the sink's monitor. Each call runs its own main loop and never
// waits longer than its bound, so a missing, stalled or vanished server gives an error in time.
#if !defined(_WIN32) && defined(RITMORA_HAVE_PULSE)

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>

#include "audio/loopback.h"

namespace ritmora::audio {

namespace {

using Clock = std::chrono::steady_clock;

// Connecting, one query and the start of a recording each get this limit afresh. The error texts
// spell out "3 s", so they must change with it.
constexpr auto CONNECT_LIMIT = std::chrono::seconds(3);  // connecting, or one query
// The timeout text in read() spells out "2 s" and must change with it.
constexpr auto READ_GRACE = std::chrono::seconds(2);     // beyond a read's own duration
// Deadlines are checked between turns of the loop, so this is also about how late a timeout can be
// noticed.
constexpr int POLL_SLICE_MS = 50;                        // one main-loop wait at most
constexpr int FRAGMENT_MS = 10;                          // the server hands data over this often
// The PortAudio (ALSA) devices that play into the server's default sink.
constexpr const char* DEFAULT_SINK_ALIASES[] = {"pulse", "pipewire", "default"};

LoopbackError server_error(const std::string& what, int code) {
    return {"ConnectionError", what + ": " + pa_strerror(code)};
}

// One connection to the server with its own main loop.
class Connection {
public:
    // A failure of either call leaves ctx_ null, which connect() reports as an error.
    Connection() : loop_(pa_mainloop_new()) {
        if (loop_) ctx_ = pa_context_new(pa_mainloop_get_api(loop_), "Ritmora");
    }
    // The context uses the loop's API, so it is disconnected and released before the loop is
    // freed.
    ~Connection() {
        if (ctx_) {
            pa_context_disconnect(ctx_);
            pa_context_unref(ctx_);
        }
        if (loop_) pa_mainloop_free(loop_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    pa_context* context() const { return ctx_; }

    // Starts the connection and turns the loop until the context is ready, has failed or the limit
    // has passed. It must succeed before finish() or a stream is used. err must not be null here
    // or in the other methods of this class.
    bool connect(LoopbackError* err) {
        if (!ctx_) {
            *err = {"RuntimeError", "The sound server's client library could not start"};
            return false;
        }
        // With NOAUTOSPAWN the client library does not launch a server of its own when none is
        // running.
        if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            *err = server_error("Cannot reach the sound server", pa_context_errno(ctx_));
            return false;
        }
        const auto deadline = Clock::now() + CONNECT_LIMIT;
        for (;;) {
            const pa_context_state_t st = pa_context_get_state(ctx_);
            if (st == PA_CONTEXT_READY) return true;
            if (!PA_CONTEXT_IS_GOOD(st)) {
                *err = server_error("Cannot reach the sound server", pa_context_errno(ctx_));
                return false;
            }
            if (Clock::now() >= deadline) {
                *err = {"TimeoutError", "The sound server did not answer within 3 s"};
                return false;
            }
            if (!iterate(err)) return false;
        }
    }

    // One bounded turn of the main loop; false (and *err) when the connection is gone.
    bool iterate(LoopbackError* err, int timeout_ms = POLL_SLICE_MS) {
        // The three steps of one loop turn. prepare takes microseconds, so 50 ms is passed as
        // 50000; poll returns at that point even if nothing has arrived, and dispatch runs the
        // callbacks.
        if (pa_mainloop_prepare(loop_, timeout_ms * 1000) < 0 || pa_mainloop_poll(loop_) < 0 ||
            pa_mainloop_dispatch(loop_) < 0) {
            *err = {"ConnectionError", "The sound server's main loop failed"};
            return false;
        }
        const pa_context_state_t st = pa_context_get_state(ctx_);
        // The states on the way to READY count as alive, because connect() turns the loop while
        // they pass. What remains is a connection not started, failed or terminated.
        if (st != PA_CONTEXT_READY && st != PA_CONTEXT_CONNECTING && st != PA_CONTEXT_AUTHORIZING &&
            st != PA_CONTEXT_SETTING_NAME) {
            *err = server_error("The connection to the sound server was lost", pa_context_errno(ctx_));
            return false;
        }
        return true;
    }

    // Runs the loop until `op` is done, within CONNECT_LIMIT.
    bool finish(pa_operation* op, LoopbackError* err) {
        // The query functions return null when they cannot issue the request, so callers can pass
        // their result straight in.
        if (!op) {
            *err = server_error("The sound server refused a query", pa_context_errno(ctx_));
            return false;
        }
        const auto deadline = Clock::now() + CONNECT_LIMIT;
        bool ok = true;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
            if (Clock::now() >= deadline) {
                *err = {"TimeoutError", "The sound server did not answer within 3 s"};
                ok = false;
                break;
            }
            if (!iterate(err)) {
                ok = false;
                break;
            }
        }
        // The loop also ends for an operation that was cancelled, for instance by a lost
        // connection; that is not a result.
        if (ok && pa_operation_get_state(op) != PA_OPERATION_DONE) {
            *err = server_error("The sound server dropped a query", pa_context_errno(ctx_));
            ok = false;
        }
        // After a cancel the callback is not run any more. Without it a late answer could write
        // into an Inventory the caller has already given up.
        if (!ok) pa_operation_cancel(op);
        pa_operation_unref(op);
        return ok;
    }

private:
    pa_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
};

// `name` is the sink's identifier on the server, `description` the text shown to people, and
// `monitor` the source that carries what the sink plays.
struct SinkEntry {
    std::string name, description, monitor;
    pa_channel_map map{};
};

// Filled by the three callbacks below, which receive it as their user pointer.
struct Inventory {
    std::vector<SinkEntry> sinks;
    std::vector<LoopbackEndpoint> sources;  // ordinary inputs, monitors left out
    std::string default_sink;
};

void on_sink(pa_context*, const pa_sink_info* i, int eol, void* user) {
    // The server calls this once per sink and once more with eol set and no entry, at the end of
    // the list or on an error.
    if (eol || !i) return;
    SinkEntry s;
    s.name = i->name ? i->name : "";
    // An absent or empty description falls back to the identifier, so the endpoint still has a
    // name to show.
    s.description = i->description && *i->description ? i->description : s.name;
    s.monitor = i->monitor_source_name ? i->monitor_source_name : "";
    s.map = i->channel_map;
    static_cast<Inventory*>(user)->sinks.push_back(std::move(s));
}

void on_source(pa_context*, const pa_source_info* i, int eol, void* user) {
    // A source with a valid monitor_of_sink is a sink's monitor. It is skipped because
    // capture_endpoints() already offers that sink as a loopback endpoint.
    if (eol || !i || i->monitor_of_sink != PA_INVALID_INDEX) return;
    LoopbackEndpoint ep;
    ep.id = i->name ? i->name : "";
    ep.name = i->description && *i->description ? i->description : ep.id;
    ep.channels = i->channel_map.channels;
    static_cast<Inventory*>(user)->sources.push_back(std::move(ep));
}

void on_server(pa_context*, const pa_server_info* i, void* user) {
    if (i && i->default_sink_name) static_cast<Inventory*>(user)->default_sink = i->default_sink_name;
}

// Connects and then runs the queries one after another. The callbacks run inside finish(), so
// `inv` is complete when this returns true; on false it may be partly filled. Sources are skipped
// where nobody needs them, which saves a round trip.
bool take_inventory(Connection& c, Inventory* inv, bool with_sources, LoopbackError* err) {
    if (!c.connect(err)) return false;
    if (!c.finish(pa_context_get_server_info(c.context(), &on_server, inv), err)) return false;
    if (!c.finish(pa_context_get_sink_info_list(c.context(), &on_sink, inv), err)) return false;
    if (with_sources && !c.finish(pa_context_get_source_info_list(c.context(), &on_source, inv), err)) return false;
    return true;
}

LoopbackEndpoint sink_endpoint(const SinkEntry& s, bool loopback) {
    LoopbackEndpoint ep;
    ep.name = s.description;
    ep.id = s.name;
    ep.channels = s.map.channels;
    ep.is_loopback = loopback;
    return ep;
}

// Turns the server's fragments, which come in sizes of its choosing, into reads of exactly the
// frames asked for. A fragment stays peeked across calls until its last byte is used. The recorder
// owns both the stream and the connection, and no data arrives unless read() turns the loop.
class PulseRecorder final : public LoopbackRecorder {
public:
    PulseRecorder(std::unique_ptr<Connection> c, pa_stream* s, int channels, int rate, std::string what)
        : conn_(std::move(c)), stream_(s), channels_(channels), rate_(rate), what_(std::move(what)) {}
    ~PulseRecorder() override {
        // A fragment still held is given back first. The stream is released here in the body,
        // before the member conn_ destroys the context it belongs to.
        if (peeked_) pa_stream_drop(stream_);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }

    int channels() const override { return channels_; }

    bool read(float* out, unsigned long frames, LoopbackError* err) override {
        // All positions below count bytes: 480 stereo frames are 480 x 2 x 4 = 3840.
        const std::size_t want = static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels_) * sizeof(float);
        auto* dst = reinterpret_cast<unsigned char*>(out);
        std::size_t got = 0;
        // The audio itself takes frames / rate to arrive, so 4800 frames at 48000 Hz get 0.1 s + 2
        // s.
        const auto deadline = Clock::now() +
                              std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(static_cast<double>(frames) / rate_)) +
                              READ_GRACE;
        while (got < want) {
            if (!peeked_) {
                if (!stream_good(err)) return false;
                const void* data = nullptr;
                std::size_t n = 0;
                // A peek that yields 0 bytes holds nothing and must not be dropped. A null pointer
                // with a size above 0 is a gap in the recording, which does have to be dropped
                // later.
                if (pa_stream_readable_size(stream_) > 0 && pa_stream_peek(stream_, &data, &n) == 0 && n > 0) {
                    peeked_ = true;
                    peek_data_ = static_cast<const unsigned char*>(data);  // null: a hole, read as silence
                    peek_size_ = n;
                    peek_pos_ = 0;
                    continue;
                }
                // The deadline is looked at only when no data is waiting, so audio that has
                // already arrived is still used after it.
                if (Clock::now() >= deadline) {
                    *err = {"TimeoutError", "The sound server delivered no audio from " + what_ + " for 2 s"};
                    return false;
                }
                if (!conn_->iterate(err)) return false;
                continue;
            }
            // With 3840 bytes wanted and fragments of 3000, the first pass copies 3000 and the
            // second 840. The other 2160 wait for the next read.
            const std::size_t use = std::min(want - got, peek_size_ - peek_pos_);
            if (peek_data_)
                std::memcpy(dst + got, peek_data_ + peek_pos_, use);
            else
                std::memset(dst + got, 0, use);
            got += use;
            peek_pos_ += use;
            // Dropping removes the fragment from the stream's queue and ends the life of
            // peek_data_, so it waits until the last byte is copied.
            if (peek_pos_ == peek_size_) {
                pa_stream_drop(stream_);
                peeked_ = false;
            }
        }
        return true;
    }

private:
    bool stream_good(LoopbackError* err) {
        if (pa_stream_get_state(stream_) == PA_STREAM_READY) return true;
        *err = server_error("The sound server ended the recording of " + what_, pa_context_errno(conn_->context()));
        return false;
    }

    std::unique_ptr<Connection> conn_;
    pa_stream* stream_;
    int channels_;
    int rate_;
    std::string what_;
    // While peeked_ is true, peek_pos_ is below peek_size_, because read() drops a fragment as
    // soon as it is used up.
    bool peeked_ = false;
    const unsigned char* peek_data_ = nullptr;
    std::size_t peek_size_ = 0, peek_pos_ = 0;
};

class PulseLoopback final : public LoopbackFacility {
public:
    // Ordinary inputs come first, then the sinks marked as loopback. On a failure the list is
    // empty and *err tells why.
    std::vector<LoopbackEndpoint> capture_endpoints(LoopbackError* err) override {
        Inventory inv;
        if (!list(&inv, true, err)) return {};
        std::vector<LoopbackEndpoint> out = inv.sources;
        for (const SinkEntry& s : inv.sinks) out.push_back(sink_endpoint(s, true));
        return out;
    }

    std::vector<LoopbackEndpoint> output_endpoints(LoopbackError* err) override {
        Inventory inv;
        if (!list(&inv, false, err)) return {};
        std::vector<LoopbackEndpoint> out;
        for (const SinkEntry& s : inv.sinks) out.push_back(sink_endpoint(s, false));
        return out;
    }

    std::unique_ptr<LoopbackRecorder> open(const LoopbackEndpoint& ep, int rate, LoopbackError* err) override {
        // The helper writes its error without a null check, so it gets a local one. The caller's
        // err is touched on failure only.
        LoopbackError e;
        auto rec = open_recorder(ep, rate, &e);
        if (!rec && err) *err = e;
        return rec;
    }

    // A sink is also known by its own name, and the default sink by the names of the ALSA devices
    // that play into it.
    bool known_as(const LoopbackEndpoint& ep, const std::string& device_name) const override {
        // For the default sink, "pulse" and "pipewire" match as well as its description and its
        // own name. For another sink those two aliases give false.
        if (ep.name == device_name || ep.id == device_name) return true;
        if (ep.id != default_sink_) return false;
        for (const char* a : DEFAULT_SINK_ALIASES)
            if (device_name == a) return true;
        return false;
    }

private:
    bool list(Inventory* inv, bool with_sources, LoopbackError* err) {
        Connection c;
        LoopbackError e;
        if (!take_inventory(c, inv, with_sources, &e)) {
            if (err) *err = e;
            return false;
        }
        // Kept from successful listings only, so a failed one leaves the previous default for
        // known_as().
        default_sink_ = inv->default_sink;
        return true;
    }

    std::string default_sink_;  // as of the last listing

    static std::unique_ptr<LoopbackRecorder> open_recorder(const LoopbackEndpoint& ep, int rate, LoopbackError* err) {
        // Checked before connecting, so a rate of 0 or one beyond the library's maximum costs no
        // round trip.
        if (rate <= 0 || rate > static_cast<int>(PA_RATE_MAX)) {
            *err = {"ValueError", "Unsupported sample rate: " + std::to_string(rate)};
            return nullptr;
        }
        // Declared before the stream below, so on an early return the stream is released while its
        // context still exists.
        auto c = std::make_unique<Connection>();
        Inventory inv;
        // The inventory is taken anew, as the endpoint may have vanished since it was listed.
        // Sources are fetched only for an ordinary input.
        if (!take_inventory(*c, &inv, !ep.is_loopback, err)) return nullptr;
        std::string source;
        pa_channel_map map{};
        if (ep.is_loopback) {
            // The match is on the identifier, since two outputs can share one description.
            auto it =
                std::find_if(inv.sinks.begin(), inv.sinks.end(), [&](const SinkEntry& s) { return s.name == ep.id; });
            if (it == inv.sinks.end() || it->monitor.empty()) {
                *err = {"OSError", "The output '" + ep.name + "' is no longer there"};
                return nullptr;
            }
            source = it->monitor;
            map = it->map;
        } else {
            auto it = std::find_if(inv.sources.begin(), inv.sources.end(),
                                   [&](const LoopbackEndpoint& s) { return s.id == ep.id; });
            if (it == inv.sources.end()) {
                *err = {"OSError", "The input '" + ep.name + "' is no longer there"};
                return nullptr;
            }
            source = it->id;
            // A listed input carries just its channel count, so the positions come from the
            // library's default layout for that count.
            pa_channel_map_init_auto(&map, static_cast<unsigned>(std::max(1, it->channels)), PA_CHANNEL_MAP_DEFAULT);
        }
        // Without a usable map the recording is opened as stereo, and channels() then reports 2
        // whatever the endpoint said.
        if (map.channels < 1 || !pa_channel_map_valid(&map)) pa_channel_map_init_stereo(&map);
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(rate), map.channels};
        // Disconnected and released on every way out but success.
        std::unique_ptr<pa_stream, void (*)(pa_stream*)> s(pa_stream_new(c->context(), "Loopback", &spec, &map),
                                                           [](pa_stream* p) {
                                                               pa_stream_disconnect(p);
                                                               pa_stream_unref(p);
                                                           });
        if (!s) {
            *err = server_error("Cannot record from '" + ep.name + "'", pa_context_errno(c->context()));
            return nullptr;
        }
        pa_buffer_attr attr;
        // The value -1 leaves a field to the server. tlength, prebuf and minreq matter for
        // playback only.
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        // At 48000 Hz stereo float, 10 ms are 480 frames of 8 bytes, so 3840 bytes.
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(FRAGMENT_MS * 1000, &spec));
        // ADJUST_LATENCY asks the server to fit the device's latency to fragsize. DONT_MOVE keeps
        // the recording on this source instead of letting it be moved to another one.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        const std::string what = "'" + ep.name + "'";
        if (pa_stream_connect_record(s.get(), source.c_str(), &attr, flags) < 0) {
            *err = server_error("Cannot record from " + what, pa_context_errno(c->context()));
            return nullptr;
        }
        const auto deadline = Clock::now() + CONNECT_LIMIT;
        // The connect call merely sends the request; the stream becomes ready, or fails, while the
        // loop turns.
        while (pa_stream_get_state(s.get()) != PA_STREAM_READY) {
            if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s.get()))) {
                *err = server_error("Cannot record from " + what, pa_context_errno(c->context()));
                return nullptr;
            }
            if (Clock::now() >= deadline) {
                *err = {"TimeoutError", "The sound server did not start the recording within 3 s"};
                return nullptr;
            }
            if (!c->iterate(err)) return nullptr;
        }
        // From here the recorder's destructor releases the stream, so the guard must let go of it.
        // The connection moves along, as the stream cannot live without it.
        pa_stream* ready = s.release();
        return std::make_unique<PulseRecorder>(std::move(c), ready, map.channels, rate, what);
    }
};

}  // namespace

std::unique_ptr<LoopbackFacility> make_system_loopback() { return std::make_unique<PulseLoopback>(); }

}  // namespace ritmora::audio

#endif  // !_WIN32 && RITMORA_HAVE_PULSE
