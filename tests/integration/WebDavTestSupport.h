#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ScopedEnvironment.h"
#include "TestSupport.h"

namespace qv::test {

// Sends hand-made requests with valid Digest credentials on one connection,
// as a client that keeps its nonce and counts up.
class AuthenticatedRawClient {
 public:
  explicit AuthenticatedRawClient(uint16_t port, const std::string& sourceAddress = {})
      : client_(port, sourceAddress) {
    client_.send("OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::optional<RawResponse> challenge = client_.readResponse();
    if (challenge) nonce_ = challengeNonce(challenge->headers).value_or("");
  }

  // The request line and head fields for `method` on `uri`, with credentials,
  // ending with the empty line; the caller appends the body.
  std::string head(const std::string& method, const std::string& uri,
                   const std::vector<std::string>& fields = {}) {
    std::string text = method + " " + uri + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    text += "Authorization: " + digestAuthorization("user", "secret", method, uri, nonce_, ++nc_) +
            "\r\n";
    for (const std::string& field : fields) text += field + "\r\n";
    return text + "\r\n";
  }

  RawClient& raw() { return client_; }
  bool ready() const { return !nonce_.empty(); }

 private:
  RawClient client_;
  std::string nonce_;
  unsigned nc_ = 0;
};

// Chunked transfer coding of `body` in chunks of at most `chunkSize` bytes.
inline std::string chunked(const std::string& body, size_t chunkSize = 1000) {
  std::string text;
  for (size_t at = 0; at < body.size(); at += chunkSize) {
    std::string piece = body.substr(at, chunkSize);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    text += size + piece + "\r\n";
  }
  return text + "0\r\n\r\n";
}

// Points the process's temporary folder (where request bodies are collected)
// at a private folder for the test's lifetime.
class TemporaryFolderGuard : public ScopedEnvironment {
 public:
  explicit TemporaryFolderGuard(const std::string& folder) : ScopedEnvironment("TMPDIR", folder) {}
};

// The request-body files below `folder`: the server's own folders there,
// their lock files and journals are bookkeeping, not bodies.
inline size_t entryCount(const std::string& folder) {
  size_t count = 0;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    std::string name = it->path().filename().string();
    if (!it->is_directory() && name != ".lock" && name != "journal") ++count;
  }
  return count;
}

// Entries of `folder` that are upload bodies still arriving (".qv-" names,
// beside their destination).
inline size_t uploadTemporaryCount(const std::string& folder) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(".qv-")) ++count;
  return count;
}

// Waits (bounded) until `folder` holds no upload body still arriving.
inline bool waitUntilNoUploadTemporary(const std::string& folder) {
  for (int i = 0; i < 500 && uploadTemporaryCount(folder) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return uploadTemporaryCount(folder) == 0;
}

// Waits (bounded) until `folder` is empty; true when it is.
inline bool waitUntilEmpty(const std::string& folder) {
  for (int i = 0; i < 500 && entryCount(folder) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return entryCount(folder) == 0;
}

}  // namespace qv::test
