#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/AccessLog.h"
#include "http/HTTPConfig.h"
#include "http/HTTPMessage.h"
#include "http/QueryParameters.h"
#include "platform/Data.h"
#include "platform/TcpSocket.h"
#include "responses/HTTPResponse.h"
#include "responses/ResponseSink.h"
#include "support/QvRange.h"

namespace qv {

class UpgradeHandler;

// Read tags: the tag of the outstanding read is the state of request reading.
enum HTTPReadTag : long {
  ReadHeadLine = 10,
  ReadBodyPiece = 11,
  ReadChunkSize = 12,
  ReadChunkData = 13,
  ReadChunkEnd = 14,
  ReadTrailerLine = 15,
  ReadBodyIntoFile = 16,
  ReadDiscardedBody = 17,
};

// Write tags: what completing each write means for the reply being sent.
enum HTTPWriteTag : long {
  WriteResponseHead = 21,
  WriteBodyPiece = 22,
  WriteChunkSizeLine = 30,
  WriteChunkData = 31,
  WriteChunkEnd = 32,
  WriteRangeBody = 40,
  WriteRangesBody = 50,
  WriteLast = 90,
  WriteLastAndClose = 91,
};

// Serves one accepted TCP connection: reads requests, authenticates them,
// dispatches them to a response object and sends the reply. A connection class
// changes behaviour only by overriding the virtual operations (the hooks).
// Everything runs on the connection's queue (see docs/threading.md).
class HTTPConnection : public TcpSocketDelegate,
                       public ResponseSink,
                       public std::enable_shared_from_this<HTTPConnection> {
 public:
  // initWithAsyncSocket:configuration: then makes the connection the socket's
  // delegate on its queue.
  template <class T>
  static std::shared_ptr<T> create(std::shared_ptr<TcpSocket> socket, HTTPConfigPtr config) {
    auto connection = std::make_shared<T>(std::move(socket), std::move(config));
    connection->attachToSocket();
    return connection;
  }
  HTTPConnection(std::shared_ptr<TcpSocket> socket, HTTPConfigPtr config);
  ~HTTPConnection() override;

  // --- Request reading hooks
  virtual bool supportsMethodAtPath(const std::string& method,
                                    const std::optional<std::string>& path);
  virtual bool expectsRequestBodyFromMethodAtPath(const std::string& method,
                                                  const std::optional<std::string>& path);
  virtual void prepareForBodyWithSize(uint64_t contentLength) {}
  virtual void processBodyData(Data piece) {}
  // A file open for writing that a body framed by its length goes into as
  // it arrives, without passing through processBodyData (the socket moves it
  // there with one copy); null: every piece goes to processBodyData. The
  // connection class owns the file and lends it for one read at a time: the
  // socket holds it only until that read ends.
  virtual FileHandlePtr requestBodyFile() { return nullptr; }
  // Writing into that file failed with `error`: the rest of the body comes
  // through processBodyData.
  virtual void requestBodyFileFailed(int error) {}
  virtual void finishBody() {}
  // Lets a connection class refuse a request body before any of it is read:
  // a status (413, say) is answered at once and the connection closes, so the
  // unread body is never taken for the next request. The length is the
  // announced one, or all ones for a chunked body.
  virtual std::optional<int> refuseRequestBody(const std::string& method, uint64_t contentLength) {
    return std::nullopt;
  }

  // --- TLS hooks: a server given an identity serves TLS on every connection.
  virtual bool isSecureServer() { return config_ && config_->tlsIdentity(); }
  virtual TlsIdentityPtr sslIdentityAndCertificates() {
    return config_ ? config_->tlsIdentity() : nullptr;
  }

  // --- Authentication
  virtual bool isPasswordProtected(const std::optional<std::string>& path) { return true; }
  virtual bool useDigestAccessAuthentication() { return true; }
  virtual std::string realm();
  virtual std::optional<std::string> passwordForUser(const std::string& username);
  // False also while the client's address is refused for failing too often.
  virtual bool isAuthenticated();
  // Basic credentials are accepted besides Digest only where TLS keeps them secret.
  virtual bool acceptsBasicAuthentication();
  virtual void addDigestAuthChallenge(HeaderFields& fields);
  virtual void addBasicAuthChallenge(HeaderFields& fields);
  static std::string generateNonce();
  static bool hasRecentNonce(const std::string& nonce);

  // --- Lifecycle
  virtual void start();
  virtual void stop();
  virtual void startConnection();
  virtual void die();

  // --- Reading
  virtual void startReadingRequest();

  // --- URI mapping and queries
  virtual QueryParams parseParams(const std::string& query);
  virtual std::optional<QueryParams> parseGetParams();
  virtual std::optional<std::string> requestURI();
  virtual std::optional<std::string> filePathForURI(const std::optional<std::string>& uri) {
    return filePathForURIAllowDirectory(uri, false);
  }
  virtual std::optional<std::string> filePathForURIAllowDirectory(
      const std::optional<std::string>& uri, bool allowDirectory);
  virtual std::vector<std::string> directoryIndexFileNames() { return {"index.html", "index.htm"}; }
  virtual HTTPResponsePtr httpResponseForMethodURI(const std::string& method,
                                                   const std::optional<std::string>& path);

  // --- Dispatch and error replies
  // The version and credential checks, made once the head is complete and
  // before any body byte is read; a refusal is answered at once. `bodyFollows`:
  // the head announced a body, which a refusal leaves unread.
  virtual bool admitRequest(bool bodyFollows);
  virtual void replyToHTTPRequest();
  virtual void handleVersionNotSupported(const std::string& version);
  virtual void handleAuthenticationFailed();
  virtual void handleInvalidRequest(const std::optional<Data>& data);
  virtual void handleUnknownMethod(const std::string& method);
  virtual void handleResourceNotFound();
  virtual Data preprocessResponse(HTTPMessage& response);
  // Valid on this thread until its next call.
  virtual std::string_view dateAsString(std::chrono::system_clock::time_point date);
  virtual bool shouldDie();
  virtual void finishResponse();

  // --- Ranges
  virtual bool parseRangeRequestWithContentLength(const std::string& rangeHeader,
                                                  uint64_t contentLength);
  virtual HTTPMessagePtr newUniRangeResponse(uint64_t contentLength);
  virtual HTTPMessagePtr newMultiRangeResponse(uint64_t contentLength);
  // 416 with the body's length, for a field whose every range starts past it.
  virtual HTTPMessagePtr newUnsatisfiableRangeResponse(uint64_t contentLength);
  virtual void continueSendingSingleRangeResponseBody();
  virtual void continueSendingMultiRangeResponseBody();

  // --- Sending
  virtual void sendResponseHeadersAndBody();
  virtual void continueSendingStandardResponseBody();
  size_t writeQueueSize() const;
  static Data chunkedTransferSizeLineForLength(size_t length);
  static Data chunkedTransferFooter();
  // The end of a chunked body whose last piece has already gone.
  static Data chunkedTransferLastChunk();

  // Callbacks of the current response; callable from any thread.
  void responseHasAvailableData(std::shared_ptr<HTTPResponse> sender) override;
  void responseDidAbort(std::shared_ptr<HTTPResponse> sender) override;

  // --- Socket events
  void socketDidReadDataWithTag(TcpSocket& sock, Data data, long tag) override;
  void socketDidReadIntoFileWithTag(TcpSocket& sock, uint64_t length, int fileError,
                                    long tag) override;
  void socketDidWriteDataWithTag(TcpSocket& sock, long tag) override;
  bool socketStaysOpenAfterReadFailureWithTag(TcpSocket& sock, ReadFailure failure,
                                              long tag) override;
  void socketWaitsIdle(TcpSocket& sock) override;
  void socketDidDisconnectWithError(TcpSocket& sock,
                                    const std::optional<SocketError>& err) override;

  // --- Credentials (set by the server before start)
  const std::optional<std::string>& user() const { return user_; }
  void setUser(std::optional<std::string> user) { user_ = std::move(user); }
  const std::optional<std::string>& password() const { return password_; }
  void setPassword(std::optional<std::string> password) { password_ = std::move(password); }

  const HTTPConfigPtr& config() const { return config_; }
  const QueuePtr& connectionQueue() const { return connectionQueue_; }
  const HTTPMessagePtr& request() const { return request_; }
  const HTTPResponsePtr& httpResponse() const { return httpResponse_; }

  // Process-wide count of live connection objects (tests count leaks with it).
  static long liveCount();

 protected:
  void attachToSocket();
  // Queues `length` bytes of the response's file from `offset` as the rest of
  // the reply; false when the body has to be read from the response instead.
  bool sendBodyStraightFromFile(uint64_t offset, uint64_t length);
  void sendPiece(const Data& piece);
  // A piece read from the response: sent, or for an empty one of a done
  // chunked response, the end of the body.
  void takePiece(std::optional<Data> piece);
  void writeBodyPiece(const Data& piece, long tag);
  void readHeadLine();
  void readChunkSizeLine();
  void readBodyPiece();
  void readChunkData();
  void readTrailerLine();
  void onHeadLine(const Data& line);
  void onHeadComplete();
  void onBodyPiece(Data piece);
  void onChunkSizeLine(const Data& line);
  void onChunkData(Data piece);
  void onChunkEnd(const Data& bytes);
  void onTrailerLine(const Data& line);
  void beginBody();
  // Logs the warning "HTTPConnection[%p]: <reason>" and answers 400 with close.
  void refuseRequest(const char* reason);
  // A head (or trailer) that cannot be read to its end: answered with
  // `status`, then the connection closes once the client has had time to
  // read the answer, since the rest of its head may still be arriving.
  void refuseHead(int64_t status);
  void finishReadingRequest();
  // A request refused before its announced body was read: a small body
  // framed by its length, sent without waiting for "100 Continue", is read
  // and dropped after the reply, and the connection serves the next request;
  // any other leaves the connection to close after the reply, draining what
  // the client still sends. True when the connection closes.
  bool leaveBodyUnread();
  void readDiscardedBody();
  // The request asks for "100 Continue" before it sends its body.
  bool awaitsContinue() const;
  // Gives the socket to the protocol the request switches to; 404 when the
  // handler serves nothing at the request's target.
  void handOverTo(UpgradeHandler& handler);
  // The one writer of the replies the connection makes up itself (errors,
  // refusals, challenges): `status` without a body, `fields` added in order,
  // and the connection closed after it when `close`.
  void sendStatusReply(int64_t status, const HeaderFields& fields = {}, bool close = false);
  void finishReply(bool close);
  void removeOldestSize();
  void onCurrentResponse(std::shared_ptr<HTTPResponse> sender, const char* operation,
                         void (HTTPConnection::*step)());
  void continueSendingResponse();
  void closeAfterWriting();
  enum class CredentialCheck { Passed, Failed, NotChecked };
  // The credentials of the request against ours. NotChecked: none given, or
  // none that could be compared (malformed, an unknown or expired nonce, a
  // replayed count); Failed: a wrong password or user.
  CredentialCheck checkCredentials();
  // The access log: the request's start (when its head is complete), the
  // reply head about to go out, and the line once the reply has gone
  // (`complete`) or the connection ended during it.
  void noteRequestStart();
  void noteReplyHead(const HTTPMessage& head);
  void logReply(bool complete);

  // --- The connection's state, by concern. What belongs to one request is
  // reset as a whole when the next one begins (startReadingRequest); what
  // spans requests (the socket, the Digest session, the reply scratch, the
  // credentials) lives beside it.

  // The progress of reading the request's body, by its length or in chunks.
  struct BodyFraming {
    uint64_t length = 0;  // announced, or kChunkedLength
    uint64_t received = 0;
    uint64_t chunkSize = 0;
    uint64_t chunkReceived = 0;
  };
  // The byte ranges a reply sends, and the part heads of a multipart one.
  struct RangeReply {
    std::optional<std::vector<QvRange>> ranges;
    // The last parse failed only because every range started past the end.
    bool unsatisfiable = false;
    std::vector<Data> partHeads;
    std::string boundary;
    int32_t index = 0;
  };
  // The nonce this connection last authenticated with: its serial and text.
  // A client sends it again and again, so it is kept across requests.
  struct DigestSession {
    std::optional<uint64_t> adoptedNonce;
    std::string adoptedNonceText;
  };
  // The sizes of the body pieces handed to the socket and not yet written:
  // a few at most. Emptied, not freed, between replies.
  struct WriteWindow {
    std::vector<size_t> sizes;
    size_t total() const;
  };
  // The reply head being put together, its fields, and the buffer it was
  // last written to: kept from one reply to the next for their memory, and
  // given back while the connection is idle (socketWaitsIdle).
  struct ReplyScratch {
    std::unique_ptr<HTTPMessage> head;
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    std::shared_ptr<std::string> headBuffer;
  };
  // What is known of the request being read and answered.
  struct RequestFlags {
    uint32_t headerLines = 0;
    // When the whole head of the request must have arrived.
    std::chrono::steady_clock::time_point headDeadline{};
    // admitRequest has let the request through.
    bool admitted = false;
    // The request's framing leaves the connection unfit for another
    // request: the reply says "Connection: close" and the socket closes
    // after it.
    bool closeAfterReply = false;
    // The reply refuses a body that was announced and not read, or a head
    // cut short: the connection closes after it, draining what the client
    // still sends.
    bool bodyUnread = false;
    // The reply refuses a small body that was announced and not read: it is
    // read and dropped once the reply has gone (leaveBodyUnread).
    bool discardBody = false;
    // The credential check failed only because its nonce has expired: the
    // challenge says stale=true so the client retries with the new nonce.
    bool staleNonce = false;
    // The check was not made: the client's address failed too often and may
    // try again after this many seconds (the reply is 429).
    std::optional<int64_t> refusedForSeconds;
    bool sentResponseHeaders = false;
    // The end of a chunked body has been queued: nothing more is sent.
    bool lastChunkQueued = false;
  };
  // The one reset between requests: the flags, the body framing, the range
  // reply and the write window of the last request go at once.
  void resetRequestState();

  QueuePtr connectionQueue_;
  std::shared_ptr<TcpSocket> asyncSocket_;
  // The peer's address, kept for after the socket has gone.
  std::string clientAddress_;
  AccessNote accessNote_;
  HTTPConfigPtr config_;
  bool started_ = false;
  bool dead_ = false;
  std::optional<std::string> user_;
  std::optional<std::string> password_;
  HTTPMessagePtr request_;
  HTTPResponsePtr httpResponse_;

  RequestFlags flags_;
  BodyFraming body_;
  RangeReply range_;
  WriteWindow window_;
  DigestSession digest_;
  ReplyScratch scratch_;
};

using HTTPConnectionPtr = std::shared_ptr<HTTPConnection>;

// The connection class a server creates: connectionClassOf<DAVConnection>().
template <class T>
std::function<std::shared_ptr<HTTPConnection>(std::shared_ptr<TcpSocket>, HTTPConfigPtr)>
connectionClassOf() {
  return [](std::shared_ptr<TcpSocket> socket, HTTPConfigPtr config) {
    return std::static_pointer_cast<HTTPConnection>(
        HTTPConnection::create<T>(std::move(socket), std::move(config)));
  };
}

}  // namespace qv
