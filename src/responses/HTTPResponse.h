#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/Data.h"
#include "platform/FileHandle.h"
#include "support/EntityTag.h"
#include "support/HeaderFields.h"

namespace qv {

// What every response object offers the connection that sends it. The five
// pure operations are required; the others have the defaults a response that
// does not provide them is treated with.
//
// A response that returns no bytes from readDataOfLength must later call its
// connection's responseHasAvailableData (bytes have arrived) or
// responseDidAbort (it failed); both take the response itself.
class HTTPResponse : public std::enable_shared_from_this<HTTPResponse> {
 public:
  virtual ~HTTPResponse() = default;

  virtual uint64_t contentLength() = 0;
  virtual uint64_t offset() = 0;
  virtual void setOffset(uint64_t offset) = 0;
  // At most `length` bytes from the current position; absent or empty when no
  // bytes are available now.
  virtual std::optional<Data> readDataOfLength(uint64_t length) = 0;
  virtual bool isDone() = 0;

  virtual bool delayResponseHeaders() { return false; }
  virtual int64_t status() { return 200; }
  // The header fields the response adds to the reply head, kept by the
  // response for as long as it lives.
  virtual const HeaderFields& httpHeaders() {
    static const HeaderFields kNone;
    return kNone;
  }
  virtual bool isChunked() { return false; }
  // The validators of the body (RFC 9110 8.8) when it is a stored file, null
  // otherwise; a "Range" under "If-Range" is honoured only when they match.
  virtual const FileValidators* validators() { return nullptr; }
  // The stored file that is this body (its first contentLength() bytes), for
  // a connection that can have its socket send the bytes straight from the
  // file. Absent, the default, when the body must be read through
  // readDataOfLength. A file that cannot be opened aborts the response, as a
  // failed read does.
  virtual FileHandlePtr bodyFile() { return nullptr; }
  // The connection is finished with this response: release the file, the read
  // machinery and the reference to the connection.
  virtual void connectionDidClose() {}
};

using HTTPResponsePtr = std::shared_ptr<HTTPResponse>;

}  // namespace qv
