#include "base/base64.h"

#include <array>
#include <cstdint>

namespace kbpush::base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = i;
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = makeDecodeTable();

// The two characters of every 12 bits, so that three bytes take two
// lookups rather than four.
constexpr std::array<std::array<char, 2>, 4096> makePairTable() {
  std::array<std::array<char, 2>, 4096> table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    // i stays below 4096, so i >> 6 is at most 63 and both indexes stay inside the alphabet.
    table[i] = {kAlphabet[i >> 6], kAlphabet[i & 0x3F]};
  }
  return table;
}

constexpr std::array<std::array<char, 2>, 4096> kPairs = makePairTable();

}  // namespace

int base64DigitValue(char c) {
  const std::uint8_t d = kDecode[static_cast<unsigned char>(c)];
  return d == kInvalid ? -1 : d;
}

std::size_t decodeBase64Groups(std::string_view text, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  // Four table lookups, one test of them all: kilobytes to megabytes of it
  // come with each document.
  for (; i + 4 <= text.size(); i += 4) {
    const std::uint32_t a = kDecode[in[i]];
    const std::uint32_t b = kDecode[in[i + 1]];
    const std::uint32_t c = kDecode[in[i + 2]];
    const std::uint32_t d = kDecode[in[i + 3]];
    if (((a | b | c | d) & 0x80) != 0) {  // kInvalid has it, no digit does
      break;
    }
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    out[0] = static_cast<char>(v >> 16);
    out[1] = static_cast<char>((v >> 8) & 0xFF);
    out[2] = static_cast<char>(v & 0xFF);
    out += 3;
  }
  return i;
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  appendBase64(out, bytes);
  return out;
}

void appendBase64(std::string& out, std::string_view bytes) {
  const std::size_t n = bytes.size();
  const std::size_t start = out.size();
  // Filling with '=' up front means the tail below writes only real digits: one byte gives (1 + 2)
  // / 3 * 4 = 4 characters, of which two stay '='. The resize may move the buffer, so bytes must
  // not view out itself.
  out.resize(start + (n + 2) / 3 * 4, '=');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* dst = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // "Man" is 0x4D616E: the halves 0x4D6 and 0x16E look up "TW" and "Fu".
    const std::uint32_t v =
        (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    const auto& high = kPairs[v >> 12];
    const auto& low = kPairs[v & 0xFFF];
    dst[0] = high[0];
    dst[1] = high[1];
    dst[2] = low[0];
    dst[3] = low[1];
    dst += 4;
  }
  const std::size_t rest = n - i;
  if (rest > 0) {
    // The missing low bytes count as zero: "M" gives 0x4D0000, whose top two digits are 19 and 16,
    // hence "TQ==".
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) {
      v |= std::uint32_t{in[i + 1]} << 8;
    }
    dst[0] = kAlphabet[v >> 18];
    dst[1] = kAlphabet[(v >> 12) & 0x3F];
    if (rest == 2) {
      dst[2] = kAlphabet[(v >> 6) & 0x3F];
    }
  }
}

namespace {

// out may be text itself: a group of four characters is read whole before
// its bytes are written, and they land before the group's end.
std::optional<std::size_t> decodeInto(std::string_view text, char* out) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  }
  char* const start = out;
  // Every group but the last holds no padding.
  const std::size_t whole = text.empty() ? 0 : text.size() - 4;
  std::size_t i = decodeBase64Groups(text.substr(0, whole), out);
  if (i != whole) {
    return std::nullopt;
  }
  out += i / 4 * 3;
  for (; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t pad = last ? padding : 0;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if (k >= 4 - pad) {
        v <<= 6;
        continue;
      }
      const std::uint8_t d = kDecode[static_cast<unsigned char>(text[i + k])];
      if (d == kInvalid) {
        return std::nullopt;
      }
      v = (v << 6) | d;
    }
    *out++ = static_cast<char>(v >> 16);
    if (pad < 2) {
      *out++ = static_cast<char>((v >> 8) & 0xFF);
    }
    if (pad < 1) {
      *out++ = static_cast<char>(v & 0xFF);
    }
  }
  return static_cast<std::size_t>(out - start);
}

}  // namespace

std::optional<std::string> base64Decode(std::string_view text) {
  // Room for the unpadded case; the resize below drops the one or two bytes that padding stands
  // for.
  std::string out(text.size() / 4 * 3, '\0');
  const auto size = decodeInto(text, out.data());
  if (!size) {
    return std::nullopt;
  }
  out.resize(*size);
  return out;
}

std::optional<std::size_t> base64DecodeInPlace(char* text, std::size_t size) {
  // On nullopt the text may already be partly overwritten, since groups before the bad one have
  // been decoded over it.
  return decodeInto(std::string_view(text, size), text);
}

}  // namespace kbpush::base
