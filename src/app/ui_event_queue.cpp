/*
 * Passes events from posting threads to one consumer without locks. A post takes a node off the
 * free list, fills it and links it at the head; pop follows the links from the tail, swaps the
 * payload out and gives the node back. A stub node keeps the list from ever being without a node,
 * so a push has a predecessor to link from.
 */
#include "app/ui_event_queue.h"

#include <utility>

namespace ritmora {

// Intrusive multi-producer single-consumer queue (Vyukov) over a pool of nodes kept on a
// tagged lock-free free list. An exhausted pool drops the entry (an error takes a heap node).
struct UiEventQueue::Node {
    std::atomic<Node*> next{nullptr};
    // Atomic because a producer may still read it after another has taken the node.
    std::atomic<std::uint32_t> free_next{0};
    std::uint32_t index = 0;  // 0: a heap node, else pool index + 1
    UiEvent event;
};

namespace {
constexpr std::uint64_t LOW = 0xffffffffull;
}

UiEventQueue::UiEventQueue() : pool_(new Node[POOL_SIZE]), free_head_(0), stub_(new Node) {
    for (std::size_t i = 0; i < POOL_SIZE; ++i) {
        pool_[i].index = static_cast<std::uint32_t>(i + 1);
        // Reserved up front so that posting a short text needs no allocation.
        pool_[i].event.text.reserve(TEXT_RESERVE);
    }
    // Chain the free list 1 -> 2 -> ... -> POOL_SIZE.
    for (std::size_t i = 0; i + 1 < POOL_SIZE; ++i)
        pool_[i].free_next.store(static_cast<std::uint32_t>(i + 2), std::memory_order_relaxed);
    // Tag 0, pool_[0]. The last node keeps free_next 0, which ends the chain.
    free_head_.store(1, std::memory_order_release);
    head_.store(stub_.get(), std::memory_order_relaxed);
    tail_ = stub_.get();
}

// Draining frees heap nodes still queued, which neither pool_ nor stub_ owns. Producers must have
// finished, since pop also returns false in the middle of a post.
UiEventQueue::~UiEventQueue() {
    UiEvent scratch;
    while (pop(scratch)) {
    }
}

UiEventQueue::Node* UiEventQueue::acquire(bool may_allocate) {
    std::uint64_t old = free_head_.load(std::memory_order_acquire);
    for (;;) {
        std::uint32_t idx = static_cast<std::uint32_t>(old & LOW);
        if (idx == 0) break;
        Node* n = &pool_[idx - 1];
        std::uint64_t next = n->free_next.load(std::memory_order_relaxed);
        // The tag grows with each change of the list: tag 5 with index 3, whose link is 4, becomes
        // tag 6 with index 4. If node 3 was taken and put back meanwhile, the tag differs, the
        // exchange fails and the stale link is discarded.
        std::uint64_t desired = (((old >> 32) + 1) << 32) | next;
        if (free_head_.compare_exchange_weak(old, desired, std::memory_order_acq_rel, std::memory_order_acquire))
            return n;
    }
    if (!may_allocate) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    heap_fallbacks_.fetch_add(1, std::memory_order_relaxed);
    return new Node;
}

void UiEventQueue::release(Node* n) {
    if (n->index == 0) {
        delete n;
        return;
    }
    n->event.text.clear();
    std::uint64_t old = free_head_.load(std::memory_order_relaxed);
    for (;;) {
        // The link must be in place before the exchange makes the node reachable.
        n->free_next.store(static_cast<std::uint32_t>(old & LOW), std::memory_order_relaxed);
        std::uint64_t desired = (((old >> 32) + 1) << 32) | n->index;
        if (free_head_.compare_exchange_weak(old, desired, std::memory_order_release, std::memory_order_relaxed))
            return;
    }
}

void UiEventQueue::push(Node* n) {
    n->next.store(nullptr, std::memory_order_relaxed);
    // The exchange fixes the order among producers. Until the next store the chain is broken at
    // prev, which pop sees as a null next.
    Node* prev = head_.exchange(n, std::memory_order_acq_rel);
    prev->next.store(n, std::memory_order_release);
}

void UiEventQueue::post(UiEventKind kind, std::uint64_t session, bool has_value, double value, std::string_view text,
                        bool connected) {
    Node* n = acquire(kind == UiEventKind::error);
    if (!n) return;
    n->event.kind = kind;
    n->event.session = session;
    n->event.has_value = has_value;
    n->event.value = value;
    n->event.text.assign(text.data(), text.size());
    n->event.connected = connected;
    push(n);
}

void UiEventQueue::post_bpm(std::uint64_t session, std::optional<double> bpm) {
    post(UiEventKind::bpm, session, bpm.has_value(), bpm.value_or(0.0), {}, false);
}
void UiEventQueue::post_onset(std::uint64_t session, double instant) {
    post(UiEventKind::onset, session, true, instant, {}, false);
}
void UiEventQueue::post_beat_phase(std::uint64_t session, double instant) {
    post(UiEventKind::beat_phase, session, true, instant, {}, false);
}
void UiEventQueue::post_target_send(std::string_view label) {
    post(UiEventKind::target_send, 0, false, 0.0, label, false);
}
void UiEventQueue::post_tcp_status(std::string_view label, bool connected) {
    post(UiEventKind::tcp_status, 0, false, 0.0, label, connected);
}
void UiEventQueue::post_error(std::string_view message) { post(UiEventKind::error, 0, false, 0.0, message, false); }
void UiEventQueue::post_confidence(std::uint64_t session, double conf) {
    post(UiEventKind::confidence, session, true, conf, {}, false);
}
void UiEventQueue::post_stabilized(std::uint64_t session, double bpm) {
    post(UiEventKind::stabilized, session, true, bpm, {}, false);
}
void UiEventQueue::post_tempo_change(std::uint64_t session) {
    post(UiEventKind::tempo_change, session, false, 0.0, {}, false);
}

bool UiEventQueue::pop(UiEvent& out) {
    Node* stub = stub_.get();
    Node* tail = tail_;
    Node* next = tail->next.load(std::memory_order_acquire);
    // The stub carries no event, so it is stepped over and stays out of the list until pushed
    // again.
    if (tail == stub) {
        if (!next) return false;
        tail_ = next;
        tail = next;
        next = next->next.load(std::memory_order_acquire);
    }
    if (!next) {
        if (tail != head_.load(std::memory_order_acquire)) return false;  // a producer is mid-post
        // The last node cannot leave while it has no successor, so the stub is put behind it.
        push(stub);
        next = tail->next.load(std::memory_order_acquire);
        if (!next) return false;
    }
    // A set next means the producer that linked behind tail has finished writing to it, so tail
    // can be recycled or deleted.
    tail_ = next;
    out.kind = tail->event.kind;
    out.session = tail->event.session;
    out.has_value = tail->event.has_value;
    out.value = tail->event.value;
    out.connected = tail->event.connected;
    std::swap(out.text, tail->event.text);
    // The swap left the caller's old buffer here, perhaps a small one; growing it now spares a
    // later producer the allocation.
    if (tail->index != 0 && tail->event.text.capacity() < TEXT_RESERVE) tail->event.text.reserve(TEXT_RESERVE);
    release(tail);
    return true;
}

}  // namespace ritmora
