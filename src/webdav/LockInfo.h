#pragma once

#include <optional>
#include <string>

#include "platform/Data.h"

namespace qv {

// What the body of a LOCK request asks for (RFC 4918 9.10.1, 14.11): the kind
// of lock, as the local names of the first children of "lockscope" and
// "locktype", and the text of the owner's "href".
struct LockInfo {
  bool hasLockInfo = false;  // the document has a "lockinfo" element at all
  std::optional<std::string> scope;
  std::optional<std::string> type;
  std::optional<std::string> owner;
};

// Read leniently, as clients' bodies are not always well-formed. Absent for
// an absent or empty body and one that yields no document: without a body
// the request may refresh a lock.
std::optional<LockInfo> parseLockInfo(const std::optional<Data>& body);

}  // namespace qv
