// Standard base64 (RFC 4648 section 4: "+" and "/", padded).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kbpush::base {

std::string base64Encode(std::string_view bytes);

// Appends the encoding to out, so large contents are encoded in place.
void appendBase64(std::string& out, std::string_view bytes);

// Strict decoding of padded standard base64; nullopt on any deviation.
std::optional<std::string> base64Decode(std::string_view text);

// The same decoding written over the text itself (the bytes never take more
// room than their encoding); the decoded size, or nullopt.
std::optional<std::size_t> base64DecodeInPlace(char* text, std::size_t size);

// 0-63 for a digit of the standard alphabet, -1 for anything else (the
// padding "=" included).
int base64DigitValue(char c);

// Decodes whole groups of four digits from the start of text into out, three
// bytes a group, up to the first group that holds anything but digits (its
// padding too) or is cut short; returns the characters it used. out may be
// text itself: each group is read before its bytes are written.
std::size_t decodeBase64Groups(std::string_view text, char* out);

}  // namespace kbpush::base
