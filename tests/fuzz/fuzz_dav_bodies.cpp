// The XML bodies of PROPFIND, PROPPATCH and LOCK: whatever the bytes, each
// parser answers without fault; an instruction's element has the name it is
// listed under, and a property value as it would be stored is a well-formed
// document of its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "webdav/LockInfo.h"
#include "webdav/PropertyUpdate.h"
#include "webdav/PropfindRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<qv::Data> body = qv::Data::copy(data, size);

  if (std::optional<qv::PropfindRequest> request = qv::parsePropfindBody(body)) {
    if (request->kind == qv::PropfindRequest::Names && !request->names.empty()) abort();
    for (const qv::PropertyName& name : request->names)
      if (name.local.empty()) abort();
  }

  if (std::optional<qv::PropertyUpdate> update = qv::parsePropertyUpdate(body)) {
    for (const qv::PropertyInstruction& instruction : update->instructions) {
      if (instruction.element == nullptr ||
          qv::propertyNameOf(instruction.element) != instruction.name)
        abort();
      bool timed = instruction.target == qv::PropertyTarget::ModificationTime ||
                   instruction.target == qv::PropertyTarget::AccessTime;
      if (instruction.time && !timed) abort();
      if (instruction.set && instruction.target == qv::PropertyTarget::DeadProperty) {
        std::string value = qv::serializedElement(instruction.element);
        if (!value.empty() && !qv::parseWellFormedXMLBody(qv::Data::fromString(std::move(value))))
          abort();
      }
    }
  }

  if (std::optional<qv::LockInfo> lock = qv::parseLockInfo(body)) {
    if (!lock->hasLockInfo && (lock->scope || lock->type || lock->owner)) abort();
  }
  return 0;
}
