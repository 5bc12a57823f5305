#pragma once

#include <memory>

namespace qv {

class HTTPResponse;

// Where a response reports what happened to a body it could not hand over at
// once: the connection sending it. Callable from any thread; the sink hops
// to its own queue and ignores a response it is no longer sending.
class ResponseSink {
 public:
  // Bytes have become available (or the response is now ready to start).
  virtual void responseHasAvailableData(std::shared_ptr<HTTPResponse> sender) = 0;
  // The response failed: nothing more will come, the reply is cut short.
  virtual void responseDidAbort(std::shared_ptr<HTTPResponse> sender) = 0;

 protected:
  ~ResponseSink() = default;
};

using ResponseSinkRef = std::weak_ptr<ResponseSink>;

}  // namespace qv
