#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/UpgradeHandler.h"
#include "websocket/WebSocket.h"

namespace qv {

// The WebSocket protocol as an upgrade a server offers: registered with
// HTTPServer::addUpgradeHandler, it hands each WebSocket request to the
// endpoint its maker builds for the target, and keeps the live endpoints
// until they end or the server stops.
class WebSocketUpgrade : public UpgradeHandler,
                         public std::enable_shared_from_this<WebSocketUpgrade> {
 public:
  // The endpoint for a request target (as sent), made with
  // WebSocket::create from the request and socket; null: nothing is served
  // there.
  using EndpointMaker = std::function<WebSocketPtr(
      const std::string& target, HTTPMessagePtr request, std::shared_ptr<TcpSocket> socket)>;

  static std::shared_ptr<WebSocketUpgrade> create(EndpointMaker maker);
  ~WebSocketUpgrade() override;
  WebSocketUpgrade(const WebSocketUpgrade&) = delete;
  WebSocketUpgrade& operator=(const WebSocketUpgrade&) = delete;

  bool isUpgradeRequest(const HTTPMessage& request) override;
  bool takeOver(const HTTPMessagePtr& request, const std::shared_ptr<TcpSocket>& socket) override;
  void serverDidStop() override;

  // The endpoints that have opened and not ended yet.
  size_t numberOfEndpoints();

 private:
  explicit WebSocketUpgrade(EndpointMaker maker);
  void endpointDidDie(const void* endpoint);

  EndpointMaker maker_;
  std::mutex endpointsLock_;
  std::vector<WebSocketPtr> endpoints_;
  uint64_t deathObserver_ = 0;
};

}  // namespace qv
