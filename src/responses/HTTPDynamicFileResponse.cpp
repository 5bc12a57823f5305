#include "responses/HTTPDynamicFileResponse.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "support/Text.h"

namespace qv {
namespace {
constexpr int64_t kMinimumGrowth = 256;
}  // namespace

std::shared_ptr<HTTPDynamicFileResponse> HTTPDynamicFileResponse::create(
    const std::string& path, ResponseSinkRef connection, const std::string& separator,
    std::shared_ptr<const ReplacementDictionary> replacements) {
  auto response = std::shared_ptr<HTTPDynamicFileResponse>(new HTTPDynamicFileResponse());
  if (!response->initWithFilePath(path, std::move(connection), separator, std::move(replacements)))
    return nullptr;
  return response;
}

bool HTTPDynamicFileResponse::initWithFilePath(
    const std::string& path, ResponseSinkRef connection, const std::string& separator,
    std::shared_ptr<const ReplacementDictionary> replacements) {
  if (separator.empty()) return false;
  if (!HTTPAsyncFileResponse::initWithFilePath(path, std::move(connection))) return false;
  separator_.assign(separator.begin(), separator.end());
  replacementDict_ =
      replacements ? std::move(replacements) : std::make_shared<const ReplacementDictionary>();
  done_ = fileLength_ == 0;
  return true;
}

std::optional<Data> HTTPDynamicFileResponse::readDataOfLength(uint64_t length) {
  if (done_) return Data();
  if (readOutstanding_.load(std::memory_order_acquire)) return std::nullopt;
  // The read appends after the held bytes and fills the window up to the
  // length asked: the window must leave room for at least one new byte, or
  // the read would find nothing to do.
  uint64_t window = data_ ? length : std::max<uint64_t>(length, readBufferOffset_ + 1);
  auto piece = HTTPAsyncFileResponse::readDataOfLength(window);
  if (piece) done_ = readOffset_ == fileLength_ && readBufferOffset_ == 0;
  return piece;
}

// Runs in the read job on the worker pool, with the held bytes and the new
// read in the buffer.
//
// Before the end of the file a piece is never empty, because the connection
// takes an empty piece for "no bytes yet" and would wait for ever:
// - an opening separator with no closing one anywhere in a full window (a
//   placeholder longer than the piece asked for) is taken as plain text, so
//   that the window can move on; the separators after it pair up as usual;
// - a pass that still has nothing final (values shorter than their
//   placeholders can shrink the text to almost nothing) reads further instead
//   of handing anything over.
// The last pass hands over what is left, which may be nothing: an empty
// piece of a finished response ends the chunked body.
void HTTPDynamicFileResponse::processReadBuffer() {
  const int64_t S = static_cast<int64_t>(separator_.size());
  const int64_t base = static_cast<int64_t>(settled_);
  int64_t L = static_cast<int64_t>(readBufferOffset_);
  int64_t stop = L - base >= S ? L - S + 1 : base;
  bool open = false;
  int64_t s1 = 0;
  // End of the last closed placeholder: what lies before it is final, even
  // within the last S - 1 bytes.
  int64_t lastClose = base;

  int64_t i = base;
  while (i < stop) {
    uint8_t* buf = readBuffer_.data();
    if (std::memcmp(buf + i, separator_.data(), separator_.size()) != 0) {
      ++i;
      continue;
    }
    if (!open) {
      open = true;
      s1 = i;
      i += S;
      continue;
    }
    int64_t s2 = i;
    i += S;
    open = false;
    const int64_t F = s2 - s1 + S;
    std::string_view name(reinterpret_cast<const char*>(buf + s1 + S),
                          static_cast<size_t>(s2 - s1 - S));
    auto found =
        isValidUtf8(name) ? replacementDict_->find(std::string(name)) : replacementDict_->end();
    if (found != replacementDict_->end()) {
      const std::string& value = found->second;
      const int64_t V = static_cast<int64_t>(value.size());
      const int64_t d = V - F;
      if (d > 0 && static_cast<int64_t>(readBuffer_.size()) - L < d) {
        try {
          readBuffer_.resize(readBuffer_.size() + static_cast<size_t>(std::max(d, kMinimumGrowth)));
        } catch (const std::bad_alloc&) {
          abort();
          return;
        }
        buf = readBuffer_.data();
      }
      if (d != 0) std::memmove(buf + s1 + V, buf + s1 + F, static_cast<size_t>(L - (s1 + F)));
      std::memcpy(buf + s1, value.data(), value.size());
      L += d;
      i += d;
      stop += d;
    }
    lastClose = i;
  }

  if (readOffset_ == fileLength_) {
    data_ = handOverReadBuffer(static_cast<size_t>(L));
    readBufferOffset_ = 0;
    settled_ = 0;
    notifyConnection();
    return;
  }

  // Everything before the cut is final; from the cut on it may still belong
  // to a placeholder.
  const int64_t plainCut = std::max({stop, lastClose, base});
  int64_t cut = plainCut;
  if (open && s1 > 0) {
    cut = s1;
  } else if (open && L < static_cast<int64_t>(readRequestLength_)) {
    cut = 0;  // shorter values left room in the window: fill it first
  }
  if (cut == 0) {
    // Nothing is final yet: read on. The window grows by at most S + 1
    // bytes, and only while it is not full, so it stays bounded. Text
    // already substituted is final and not scanned again.
    readBufferOffset_ = static_cast<uint64_t>(L);
    settled_ = static_cast<uint64_t>(std::max(base, lastClose));
    readRequestLength_ = std::max<uint64_t>(readRequestLength_, static_cast<uint64_t>(L + S + 1));
    resumeReadSource();
    return;
  }
  data_ = Data::copy(readBuffer_.data(), static_cast<size_t>(cut));
  std::memmove(readBuffer_.data(), readBuffer_.data() + cut, static_cast<size_t>(L - cut));
  readBufferOffset_ = static_cast<uint64_t>(L - cut);
  settled_ = 0;
  notifyConnection();
}

}  // namespace qv
