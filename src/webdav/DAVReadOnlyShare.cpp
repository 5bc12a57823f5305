// DAVConnection on a read-only share: every method that would change the
// share is refused with 403 once the client has been admitted, before any
// body is read, and OPTIONS names only the methods that read.
#include "platform/Log.h"
#include "responses/HTTPStatusResponse.h"
#include "webdav/DAVConnection.h"
#include "webdav/DAVMethods.h"

#define QV_LOG_LEVEL Warn

namespace qv {

bool DAVConnection::refusesAsReadOnly(const std::string& method) const {
  return config() && config()->readOnly() && isWritingMethod(method);
}

bool DAVConnection::admitRequest(bool bodyFollows) {
  if (!HTTPConnection::admitRequest(bodyFollows)) return false;
  if (!refusesAsReadOnly(request()->method())) return true;
  QV_LOG_WARN("HTTP Server: Error 403 - Read-only share: {} ({})", request()->method(),
              requestURI().value_or("(null)"));
  // The unread body cannot be told from a next request: the connection
  // closes, unless the body is small enough to be read past.
  bool close = bodyFollows && leaveBodyUnread();
  flags_.admitted = false;
  sendStatusReply(403, {}, close);
  return false;
}

HTTPResponsePtr DAVConnection::readOnlyOptionsResponse() const {
  HeaderFields fields;
  // Class 1 only: a share nobody may change offers no locks.
  fields.set("DAV", "1");
  fields.set("Allow", allowedDAVMethods({}, true));
  fields.set("MS-Author-Via", "DAV");
  return HTTPStatusResponse::create(200, std::move(fields));
}

}  // namespace qv
