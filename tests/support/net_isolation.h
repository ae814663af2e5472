#pragma once
// A private network for tests that join a Link session: a new network namespace whose only
// interface is the loopback, with multicast on. Link announces itself on every interface it
// finds, so its tests must never run in the machine's own network.

#include <string>

namespace ritmora::test {

// Moves the calling thread (and the threads it starts afterwards) into a new network namespace.
// Returns false with *why when the system does not allow it (no privilege).
bool isolate_network(std::string* why);

}  // namespace ritmora::test
