/*
 * Decodes the bytes rune by rune until one rules out text, so an empty content is text.
 */
#include "kbsink/content_kind.h"

#include <algorithm>

#include "base/strings.h"

namespace kbpush::kbsink {

ContentKind classifyContent(std::string_view bytes, bool cutShort) {
  while (!bytes.empty()) {
    const base::DecodedRune decoded = base::decodeRune(bytes);
    if (decoded.rune == 0) {
      return ContentKind::binary;
    }
    // A U+FFFD truly in the content is three bytes long and passes; size 1 marks bytes that failed
    // to decode.
    if (decoded.rune == base::kReplacementChar && decoded.size == 1) {
      // The start of a sequence that the cut left incomplete is no fault.
      const bool lastCharacterCut =
          cutShort && bytes.size() < 4 && (static_cast<unsigned char>(bytes[0]) & 0xC0) == 0xC0 &&
          std::all_of(bytes.begin() + 1, bytes.end(),
                      [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; });
      // With only E2 82 left, a cut content is text, a whole one binary.
      return lastCharacterCut ? ContentKind::text : ContentKind::binary;
    }
    bytes.remove_prefix(decoded.size);
  }
  return ContentKind::text;
}

}  // namespace kbpush::kbsink
