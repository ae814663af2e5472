#pragma once
// The UI event queue: a FIFO of (kind, payload) entries with any number of producers and one
// consumer, the poll tick, over a preallocated pool of POOL_SIZE entries.
// Thread contract: post_* from any thread, never blocking and never allocating (texts up to
// TEXT_RESERVE bytes): when the pool is used up the entry is dropped and counted. Only an error
// report (the engine thread, once per session) then takes a heap entry rather than be lost.
// pop on the consumer thread only.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ritmora {

// confidence, stabilized and tempo_change carry the engine readings the controller's gates and
// auto-lock act on, on the UI thread.
enum class UiEventKind : std::uint8_t {
    bpm,
    onset,
    beat_phase,
    target_send,
    tcp_status,
    error,
    confidence,
    stabilized,
    tempo_change
};

struct UiEvent {
    UiEventKind kind = UiEventKind::bpm;
    std::uint64_t session = 0;  // the listening session that posted it (engine entries), else 0
    bool has_value = false;     // bpm: a value was heard
    double value = 0.0;         // bpm value, onset or predicted beat instant, confidence, smoothed bpm
    std::string text;           // target label or error message
    bool connected = false;     // tcp_status
};

class UiEventQueue {
public:
    static constexpr std::size_t POOL_SIZE = 1024;
    static constexpr std::size_t TEXT_RESERVE = 64;

    UiEventQueue();
    ~UiEventQueue();
    UiEventQueue(const UiEventQueue&) = delete;
    UiEventQueue& operator=(const UiEventQueue&) = delete;

    void post_bpm(std::uint64_t session, std::optional<double> bpm);
    void post_onset(std::uint64_t session, double instant);
    void post_beat_phase(std::uint64_t session, double instant);
    void post_target_send(std::string_view label);
    void post_tcp_status(std::string_view label, bool connected);
    void post_error(std::string_view message);
    void post_confidence(std::uint64_t session, double conf);
    void post_stabilized(std::uint64_t session, double bpm);
    void post_tempo_change(std::uint64_t session);

    // Takes the oldest entry into `out` (its text buffer is reused). False when empty, or when
    // the oldest entry is still being posted; it is then taken by a later call.
    bool pop(UiEvent& out);

    // Entries lost to a used-up pool since construction.
    std::size_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    // Error entries that took a heap entry since construction.
    std::size_t heap_fallbacks() const { return heap_fallbacks_.load(std::memory_order_relaxed); }

private:
    struct Node;
    Node* acquire(bool may_allocate);
    void release(Node* node);
    void push(Node* node);
    void post(UiEventKind kind, std::uint64_t session, bool has_value, double value, std::string_view text,
              bool connected);

    std::unique_ptr<Node[]> pool_;
    std::atomic<std::uint64_t> free_head_;  // (tag << 32) | (index + 1); 0 in the low half: empty
    std::atomic<Node*> head_;               // producers
    Node* tail_;                            // consumer
    std::unique_ptr<Node> stub_;
    std::atomic<std::size_t> heap_fallbacks_{0};
    std::atomic<std::size_t> dropped_{0};
};

}  // namespace ritmora
