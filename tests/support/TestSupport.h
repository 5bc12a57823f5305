#pragma once

#include <curl/curl.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/HTTPConnection.h"
#include "http/HTTPServer.h"
#include "support/HeaderFields.h"

namespace qv::test {

// The whole content of the file at `path` (empty when it cannot be read).
std::string readWholeFile(const std::string& path);

// Whether resident-memory figures mean anything in this build: the address
// sanitizer's allocator keeps freed memory in quarantine.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMeasuresMemory = false;
#else
inline constexpr bool kMeasuresMemory = true;
#endif

struct CommandResult {
  int status = -1;     // the exit status; -1 when the command did not exit
  std::string output;  // standard output and error together
};
// Runs a shell command line to its end.
CommandResult runCommand(const std::string& command);

// How often `part` occurs in `text`, overlapping occurrences included.
size_t occurrences(const std::string& text, const std::string& part);

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& relative) const { return path_ + "/" + relative; }
  void write(const std::string& relative, const std::string& content) const;
  std::string read(const std::string& relative) const;
  bool exists(const std::string& relative) const;
  void mkdir(const std::string& relative) const;

 private:
  std::string path_;
};

// An in-process server on 127.0.0.1 and a port the system chooses.
class TestServer {
 public:
  TestServer(ConnectionClass connectionClass, const std::string& root,
             const std::string& user = "user", const std::string& password = "secret");
  ~TestServer();
  uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  const std::shared_ptr<HTTPServer>& server() const { return server_; }
  // Serves TLS with this identity on connections accepted from now on;
  // url() then names https.
  void serveTLS(TlsIdentityPtr identity);
  // Waits (bounded) until the server's registry holds `count` connections.
  bool waitForConnections(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  std::shared_ptr<HTTPServer> server_;
  uint16_t port_ = 0;
  bool secure_ = false;
};

// A self-signed certificate for 127.0.0.1 and localhost and its key, made with
// the openssl command in `dir`.
struct CertificatePair {
  std::string certificateFile;
  std::string keyFile;
};
CertificatePair makeSelfSignedPair(const TempDir& dir, const std::string& name = "server");

struct RawResponse {
  int status = 0;
  HeaderFields headers;
  std::string body;
};

// A new blocking socket connected to 127.0.0.1:port; -1 when that fails.
int connectToLoopback(uint16_t port);

// A plain blocking TCP client for sending exact bytes.
class RawClient {
 public:
  // `sourceAddress`: the local address to connect from ("127.0.0.2": another
  // client on loopback); empty: the system's choice.
  explicit RawClient(uint16_t port, const std::string& sourceAddress = {});
  // Closes the connection now (the peer sees it end).
  void close();
  ~RawClient();
  void send(const std::string& bytes);
  // Reads one response: head, then a body framed by Content-Length or chunked
  // (none for HEAD when headOnly). Absent when the connection closes first.
  std::optional<RawResponse> readResponse(bool headOnly = false, int timeoutMs = 5000);
  // The bytes of a head, through its empty line, as they arrived.
  std::optional<std::string> readHead(int timeoutMs = 5000);
  // Exactly `count` bytes; absent when the connection ends or they do not come.
  std::optional<std::string> readExactly(size_t count, int timeoutMs = 5000);
  // True when the peer closes the connection within the time limit.
  bool waitForClose(int timeoutMs = 5000);
  // Everything until the peer closes (or the time limit).
  std::string readUntilClose(int timeoutMs = 5000);

 private:
  bool fill(int timeoutMs);
  int fd_ = -1;
  std::string buffer_;
  bool closed_ = false;
};

// The Digest "Authorization" value for one request (qop=auth).
std::string digestAuthorization(const std::string& user, const std::string& password,
                                const std::string& method, const std::string& uri,
                                const std::string& nonce, unsigned nc,
                                const std::string& cnonce = "0a4f113b",
                                const std::string& realm = "Quorvalis");
// The nonce of a "WWW-Authenticate" Digest challenge.
std::optional<std::string> challengeNonce(const HeaderFields& headers);
// Sends `request` (by default an OPTIONS of the root) without credentials on
// `client` and returns the nonce of the 401 it is answered with; empty when
// no challenge came.
std::string fetchNonce(RawClient& client,
                       const std::string& request = "OPTIONS / HTTP/1.1\r\nHost: x\r\n\r\n");

struct CurlResponse {
  long status = 0;
  std::string body;
  HeaderFields headers;  // of the final response
  CURLcode code = CURLE_OK;
};

// libcurl with Digest authentication; one handle reused, so nonce counts rise.
class CurlClient {
 public:
  CurlClient(std::string user = "user", std::string password = "secret");
  ~CurlClient();
  CurlResponse request(const std::string& method, const std::string& url,
                       const std::vector<std::string>& headers = {},
                       const std::optional<std::string>& body = std::nullopt);
  // GET into a file; returns the status.
  CurlResponse download(const std::string& url, const std::string& toFile);
  CURL* handle() { return curl_; }
  // CURLAUTH_DIGEST (the default), CURLAUTH_BASIC...
  void setAuthScheme(long scheme) { authScheme_ = scheme; }
  // Trusts this PEM certificate for https URLs.
  void trustCertificate(std::string file) { caFile_ = std::move(file); }

 private:
  CURL* curl_;
  void applyCommonOptions();
  std::string user_;
  std::string password_;
  long authScheme_ = CURLAUTH_DIGEST;
  std::string caFile_;
};

// The real quorvalis binary (or `binary`), started with -root/-port 0/-user/
// -pwd on loopback; the port is read from its console.
class BinaryServer {
 public:
  BinaryServer(const std::string& root, const std::string& user = "user",
               const std::string& password = "secret",
               const std::vector<std::string>& extraArgs = {},
               const std::map<std::string, std::string>& env = {},
               const std::string& workingDirectory = {}, const std::string& binary = QV_BINARY);
  ~BinaryServer();
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string url(const std::string& path = "/") const;
  // SIGTERM, then waits (bounded); returns the exit status, or -1.
  int stop(std::chrono::milliseconds limit = std::chrono::seconds(5));
  std::string log() const;
  long residentKb() const;      // VmRSS
  long peakResidentKb() const;  // VmHWM
  int openDescriptors() const;

 private:
  void waitForStartUpLine() const;

  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string logPath_;
};

// Count of descriptors open in this process.
int openDescriptorCount();

}  // namespace qv::test
