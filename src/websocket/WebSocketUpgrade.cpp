#include "websocket/WebSocketUpgrade.h"

#include <algorithm>

#include "platform/NotificationCenter.h"

namespace qv {

std::shared_ptr<WebSocketUpgrade> WebSocketUpgrade::create(EndpointMaker maker) {
  auto upgrade = std::shared_ptr<WebSocketUpgrade>(new WebSocketUpgrade(std::move(maker)));
  // The observer holds the handler weakly: a death announced while the
  // handler is being destroyed finds nothing to do.
  std::weak_ptr<WebSocketUpgrade> weak = upgrade;
  upgrade->deathObserver_ =
      NotificationCenter::defaultCenter().addObserver(kWebSocketDidDie, [weak](const void* sender) {
        if (auto self = weak.lock()) self->endpointDidDie(sender);
      });
  return upgrade;
}

WebSocketUpgrade::WebSocketUpgrade(EndpointMaker maker) : maker_(std::move(maker)) {}

WebSocketUpgrade::~WebSocketUpgrade() {
  NotificationCenter::defaultCenter().removeObserver(deathObserver_);
}

bool WebSocketUpgrade::isUpgradeRequest(const HTTPMessage& request) {
  return WebSocket::isWebSocketRequest(request);
}

bool WebSocketUpgrade::takeOver(const HTTPMessagePtr& request,
                                const std::shared_ptr<TcpSocket>& socket) {
  if (!maker_ || !request || !request->url()) return false;
  WebSocketPtr endpoint = maker_(request->url()->text, request, socket);
  if (!endpoint) return false;
  // Listed before it starts: its end, announced from its own queue, must
  // find it listed.
  {
    std::lock_guard lock(endpointsLock_);
    endpoints_.push_back(endpoint);
  }
  endpoint->start();
  return true;
}

void WebSocketUpgrade::serverDidStop() {
  std::vector<WebSocketPtr> endpoints;
  {
    std::lock_guard lock(endpointsLock_);
    endpoints.swap(endpoints_);
  }
  // stop only schedules the close on each endpoint's queue.
  for (auto& endpoint : endpoints) endpoint->stop();
}

void WebSocketUpgrade::endpointDidDie(const void* endpoint) {
  std::lock_guard lock(endpointsLock_);
  std::erase_if(endpoints_, [endpoint](const WebSocketPtr& live) {
    return static_cast<const void*>(live.get()) == endpoint;
  });
}

size_t WebSocketUpgrade::numberOfEndpoints() {
  std::lock_guard lock(endpointsLock_);
  return endpoints_.size();
}

}  // namespace qv
