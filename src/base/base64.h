// Standard base64 (RFC 4648 section 4: "+" and "/", padded).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kbpush::base {

// Each byte's digit value in the standard alphabet; 0xFF for a byte that is
// no digit (the padding "=" included).
extern const std::array<std::uint8_t, 256> kBase64Digits;

std::string base64Encode(std::string_view bytes);

// Appends the encoding to out, so large contents are encoded in place.
void appendBase64(std::string& out, std::string_view bytes);

// Strict decoding of padded standard base64; nullopt on any deviation.
std::optional<std::string> base64Decode(std::string_view text);

// The same decoding written over the text itself (the bytes never take more
// room than their encoding); the decoded size, or nullopt.
std::optional<std::size_t> base64DecodeInPlace(char* text, std::size_t size);

// Decoding as the hosting services send it: CR and LF anywhere are skipped.
// Fails with "illegal base64 data at input byte N", N the offset of the
// first bad byte in the text as given (line breaks counted).
Result<std::string> base64DecodeLines(std::string_view text);

}  // namespace kbpush::base
