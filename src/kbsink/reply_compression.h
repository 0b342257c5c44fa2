// gzip for the replies that are read back (listings, pages), when the
// client accepts it.
#pragma once

#include "kbsink/http_message.h"

namespace kbpush::kbsink {

// Compresses `res` in place when `req` is a GET or HEAD whose client accepts
// gzip and the reply is text: JSON, HTML or CSS. The reply to an upload is
// a few dozen bytes, and setting up a compressor would cost more than
// storing the document did.
void maybeCompress(const Request& req, Response& res);

}  // namespace kbpush::kbsink
