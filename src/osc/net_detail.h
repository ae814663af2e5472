#pragma once
// Pieces the socket back-ends (net_posix.cpp, net_win32.cpp) share. Internal to src/osc.
// Thread contract: pure functions, any thread.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>

#include "osc/net.h"

struct sockaddr;

namespace ritmora::net::detail {

using SteadyClock = std::chrono::steady_clock;

inline constexpr int MAX_CHUNKS = 8;
inline constexpr int MAX_DRAIN_READS = 16;  // reads per peer_closed call, so a chatty peer cannot hold us

inline int ms_left(SteadyClock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
}

inline SteadyClock::time_point deadline_after(double secs) {
    return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(secs));
}

inline std::size_t total_size(const Chunk* chunks, int count) {
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) total += chunks[i].size;
    return total;
}

// Hands put(index, data, size) each chunk's bytes after the first `skip` bytes of the whole, for at most
// MAX_CHUNKS pieces (a system buffer array each). Returns the number of pieces.
template <class Put>
int for_each_piece(const Chunk* chunks, int count, std::size_t skip, Put put) {
    int n = 0;
    for (int i = 0; i < count && n < MAX_CHUNKS; ++i) {
        if (skip >= chunks[i].size) {
            skip -= chunks[i].size;
            continue;
        }
        put(n, static_cast<const char*>(chunks[i].data) + skip, chunks[i].size - skip);
        skip = 0;
        ++n;
    }
    return n;
}

// A host name the resolver may be asked about (see resolve()).
bool is_host_name(const std::string& host);

// The address of an endpoint as the system's socket calls take it, and its family.
const ::sockaddr* as_sockaddr(const Endpoint& e);
int family_of(const Endpoint& e);

// Waits up to `ms` for a socket to take data or to have failed; false when the time ran out or
// the wait itself failed (each back-end).
bool wait_writable(const Socket& s, int ms) noexcept;

#ifdef _WIN32
// Starts Winsock once per process; false when it is not available.
bool winsock_ready() noexcept;
#endif

}  // namespace ritmora::net::detail
