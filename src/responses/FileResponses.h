#pragma once

#include <cstdint>
#include <string>

#include "responses/HTTPResponse.h"
#include "responses/ResponseSink.h"
#include "support/FileAttributes.h"

namespace qv {

// Files up to this size are served by blocking reads on the connection
// queue, larger ones by the asynchronous file response, whose reads (where
// the socket cannot send the file itself) run on the worker pool.
inline constexpr uint64_t kMaxSynchronousFileSize = 16 * 1024 * 1024;

// The response that serves the regular file at `filePath`, whose lookup gave
// `info`: from the content cache when the file is small and settled, by
// blocking reads when it is small enough, otherwise read on the worker pool
// in the turns of `client` (the peer address). Null when the file cannot be
// opened.
HTTPResponsePtr fileResponseFor(const std::string& filePath, const FileAttributes& info,
                                ResponseSinkRef sink, std::string client);

}  // namespace qv
