#pragma once

#include <memory>

#include "http/HTTPMessage.h"
#include "platform/TcpSocket.h"

namespace qv {

// A protocol an admitted request may switch its connection to (RFC 9110
// 7.8), registered on the server by whoever serves that protocol. The
// connection knows nothing of the protocol: it asks each registered handler
// about a request that carries "Upgrade" and hands the socket to the first
// that claims it.
class UpgradeHandler {
 public:
  virtual ~UpgradeHandler() = default;

  // Whether `request` asks for this handler's protocol.
  virtual bool isUpgradeRequest(const HTTPMessage& request) = 0;
  // Takes `socket` over for `request`, on the connection's queue and inside
  // the task that read the request: true once the handler has made itself
  // (or what it made) the socket's delegate, and the connection then ends
  // without closing the socket; false when nothing here serves the
  // request's target, which is answered 404 on the connection.
  virtual bool takeOver(const HTTPMessagePtr& request,
                        const std::shared_ptr<TcpSocket>& socket) = 0;
  // The server stops its connections: whatever was taken over ends too.
  virtual void serverDidStop() {}
};

using UpgradeHandlerPtr = std::shared_ptr<UpgradeHandler>;

}  // namespace qv
