// What a request must show before kbsink answers it: a Host header naming a
// loopback address, so that a web page elsewhere cannot reach kbsink by
// pointing its own DNS name at 127.0.0.1, and secrets compared without
// telling anything through timing.
#pragma once

#include <string_view>

namespace kbpush::kbsink {

// The value of a Host header: a loopback host, bracketed when IPv6, with
// an optional port. "localhost:8788", "127.0.0.1", "[::1]:80".
bool isLoopbackHostHeader(std::string_view value);

// The value of an Origin header naming a page served from a loopback
// address ("http://127.0.0.1:8788"). "null" and every other site are not.
bool isLoopbackOrigin(std::string_view origin);

// Every byte is compared whatever the first mismatch, so the time taken
// says nothing about how much of a guess was right.
bool constantTimeEquals(std::string_view given, std::string_view expected);

}  // namespace kbpush::kbsink
