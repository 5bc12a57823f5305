#include "responses/HTTPDeferredResponse.h"

#include "http/HTTPConnection.h"
#include "platform/WorkerPool.h"

namespace qv {

std::shared_ptr<HTTPDeferredResponse> HTTPDeferredResponse::start(
    Maker maker, HTTPResponsePtr fallback, std::weak_ptr<HTTPConnection> connection,
    QueuePtr connectionQueue) {
  std::shared_ptr<HTTPDeferredResponse> response(new HTTPDeferredResponse());
  postToWorkerPool([response, maker = std::move(maker), fallback = std::move(fallback),
                    connection = std::move(connection), queue = std::move(connectionQueue)] {
    HTTPResponsePtr made = maker();
    response->made_ = made ? std::move(made) : fallback;
    // Handed back on the connection's own queue: only there does the reply
    // head stop waiting, so the connection sends it exactly once.
    queue->async([response, connection] {
      response->ready_.store(true, std::memory_order_release);
      if (auto c = connection.lock()) c->responseHasAvailableData(response);
    });
  });
  return response;
}

void HTTPDeferredResponse::connectionDidClose() {
  if (ready_.load(std::memory_order_acquire)) made_->connectionDidClose();
}

}  // namespace qv
