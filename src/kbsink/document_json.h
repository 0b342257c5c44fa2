// The document as kbpush sends it, read straight from the request body: a
// JSON object of exactly six string members, the content in standard base64.
// The content is decoded where it lies in the body, so a large document is
// held once rather than as body, parsed JSON and decoded copy at once.
#pragma once

#include <span>

#include "base/error.h"
#include "kbsink/document_store.h"

namespace kbpush::kbsink {

// The returned content views into body, whose bytes it overwrites. The error
// is the short reason for a 400 reply.
base::Result<Document> parseDocument(std::span<char> body);

}  // namespace kbpush::kbsink
