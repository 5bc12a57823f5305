#include "responses/HTTPDeferredResponse.h"

#include <exception>

#include "platform/Log.h"
#include "platform/WorkerPool.h"
#include "responses/HTTPStatusResponse.h"

#define QV_LOG_LEVEL Info

namespace qv {

std::shared_ptr<HTTPDeferredResponse> HTTPDeferredResponse::start(Maker maker,
                                                                  HTTPResponsePtr fallback,
                                                                  ResponseSinkRef connection,
                                                                  QueuePtr connectionQueue,
                                                                  Client client) {
  std::shared_ptr<HTTPDeferredResponse> response(new HTTPDeferredResponse());
  auto hangup = std::shared_ptr<PeerHangupProbe>(std::move(client.hangup));
  WorkerJob job;
  job.client = client.address;
  job.clientGone = [response, hangup]() mutable {
    bool gone =
        response->abandoned_.load(std::memory_order_acquire) || (hangup && hangup->peerHasHungUp());
    // Asked once, just before the start: the duplicate descriptor goes now.
    hangup.reset();
    return gone;
  };
  job.run = [response, maker = std::move(maker), fallback = std::move(fallback), connection,
             queue = connectionQueue] {
    HTTPResponsePtr made;
    try {
      made = maker();
      if (!made) made = fallback;
    } catch (const std::exception& error) {
      // A fault of ours: answered as one, never as a missing resource.
      QV_LOG_ERROR("Error 500 - file-system work failed: {}", error.what());
      made = HTTPStatusResponse::create(500);
    }
    response->made_ = std::move(made);
    // Handed back on the connection's own queue: only there does the reply
    // head stop waiting, so the connection sends it exactly once.
    queue->async([response, connection] {
      response->ready_.store(true, std::memory_order_release);
      if (auto c = connection.lock()) c->responseHasAvailableData(response);
    });
  };
  job.dropped = [response, connection, address = client.address] {
    QV_LOG_INFO("Dropped the file-system work of a request whose client ({}) has gone",
                address.empty() ? "-" : address);
    // Nothing is sent: the connection closes, as for a response that aborts.
    if (auto c = connection.lock()) c->responseDidAbort(response);
  };
  WorkerPool::shared().post(std::move(job));
  return response;
}

void HTTPDeferredResponse::connectionDidClose() {
  if (ready_.load(std::memory_order_acquire)) {
    made_->connectionDidClose();
  } else {
    abandoned_.store(true, std::memory_order_release);
  }
}

}  // namespace qv
