#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/PeerHangupProbe.h"
#include "platform/SerialQueue.h"
#include "responses/HTTPResponse.h"
#include "responses/ResponseSink.h"

namespace qv {

// A response whose making takes long (file-system work on a large tree): it is
// made on the worker pool while the connection's thread serves others; the
// reply head waits until it is there, then everything is the made response's.
// The connection hears of it through responseHasAvailableData.
class HTTPDeferredResponse : public HTTPResponse {
 public:
  using Maker = std::function<HTTPResponsePtr()>;

  // Who the work is for: its turn on the pool is the client's (its peer
  // address), and the work is dropped unstarted once the client has hung up
  // (told by `hangup`, when there is one) or the connection has closed.
  struct Client {
    std::string address;
    std::unique_ptr<PeerHangupProbe> hangup;
  };

  // `maker` runs on the worker pool and must not touch the connection. When
  // it makes nothing, `fallback` is sent instead.
  static std::shared_ptr<HTTPDeferredResponse> start(Maker maker, HTTPResponsePtr fallback,
                                                     ResponseSinkRef connection,
                                                     QueuePtr connectionQueue, Client client = {});

  bool delayResponseHeaders() override { return !ready_.load(std::memory_order_acquire); }
  uint64_t contentLength() override { return made_->contentLength(); }
  uint64_t offset() override { return made_->offset(); }
  void setOffset(uint64_t offset) override { made_->setOffset(offset); }
  std::optional<Data> readDataOfLength(uint64_t length) override {
    return made_->readDataOfLength(length);
  }
  bool isDone() override { return made_->isDone(); }
  int64_t status() override { return made_->status(); }
  const HeaderFields& httpHeaders() override { return made_->httpHeaders(); }
  bool isChunked() override { return made_->isChunked(); }
  void connectionDidClose() override;

 private:
  HTTPDeferredResponse() = default;

  HTTPResponsePtr made_;  // set on the worker pool before ready_, read after
  std::atomic<bool> ready_{false};
  // The connection closed before the work started.
  std::atomic<bool> abandoned_{false};
};

}  // namespace qv
