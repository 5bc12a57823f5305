#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/Log.h"
#include "support/Url.h"
#include "webdav/DAVFileOps.h"
#include "webdav/DAVResponse.h"
#include "webdav/DAVXml.h"
#include "webdav/DeadProperties.h"
#include "webdav/PropertyUpdate.h"

#define QV_LOG_LEVEL Warn

namespace qv {
namespace {

using Target = PropertyTarget;

// An instruction and how carrying it out went.
struct Instruction : PropertyInstruction {
  // 200 stands for no failure so far; the handler searches for any other value to decide whether
  // applying may start.
  int status = 200;
  std::string reason;  // why it failed, for the propstat's description
};

// Decides whether each instruction can be carried out, before any is.
void validate(Instruction& instruction) {
  switch (instruction.target) {
    case Target::Protected:
      instruction.status = 403;
      instruction.reason = "The server computes this property; it cannot be changed.";
      return;
    case Target::ModificationTime:
    case Target::AccessTime:
      if (!instruction.time) {
        instruction.status = 409;
        instruction.reason = "The value is no HTTP date.";
      }
      return;
    case Target::DeadProperty:
      // A name that cannot be turned into an attribute name is caught here, before anything has
      // been written.
      if (!DeadProperties::attributeNameFor(instruction.name)) {
        instruction.status = 403;
        instruction.reason = "The property's namespace and name are too long to be stored.";
      }
      return;
  }
}

// Translates an errno value into the status and description the client sees; an unlisted one, such
// as the EIO used for an element that serialises to nothing, becomes 500 without a description.
void failedWith(Instruction& instruction, int error) {
  switch (error) {
    case ENOTSUP:
      instruction.status = 507;
      instruction.reason = "The file system keeps no extended attributes.";
      return;
    case E2BIG:
    case ENOSPC:
    case EDQUOT:
    case ERANGE:
      instruction.status = 507;
      instruction.reason = "There is no room to store the property.";
      return;
    case EACCES:
    case EPERM:
      instruction.status = 403;
      instruction.reason = "The item cannot be changed.";
      return;
    default:
      instruction.status = 500;
      instruction.reason = {};
  }
}

// A dead property's value before a change, to put back if a later one fails.
struct Undo {
  PropertyName name;
  std::optional<std::string> value;
};

// Undoes newest first, because one property may be changed twice: going from A to B to C records A
// then B, and restoring B then A ends at A. An absent old value means the property did not exist,
// so it is removed. A failing step is logged and the remaining ones still run.
void rollBack(const std::string& path, std::vector<Undo>& undo) {
  for (auto step = undo.rbegin(); step != undo.rend(); ++step) {
    int error = step->value ? DeadProperties::write(path, step->name, *step->value)
                            : DeadProperties::remove(path, step->name);
    if (error != 0) {
      QV_LOG_ERROR("Failed restoring a property of \"{}\" (errno {})", path, error);
    }
  }
}

// Carries out the instructions in order; at the first that fails, puts back
// those done and answers its index.
std::optional<size_t> apply(const std::string& path, std::vector<Instruction>& instructions) {
  std::vector<Undo> undo;
  std::optional<time_t> modificationTime, accessTime;
  for (size_t i = 0; i < instructions.size(); ++i) {
    Instruction& instruction = instructions[i];
    // Times are only collected here, so a later instruction for the same time replaces an earlier
    // one.
    if (instruction.target == Target::ModificationTime) modificationTime = instruction.time;
    if (instruction.target == Target::AccessTime) accessTime = instruction.time;
    if (instruction.target != Target::DeadProperty) continue;
    int error = 0;
    std::optional<std::string> old = DeadProperties::read(path, instruction.name, error);
    // ENODATA just means there is no old value, and with ENOTSUP the write or remove below decides
    // the outcome. Any other read error stops here, since a change whose old value is unknown
    // could not be undone.
    if (!old && error != ENODATA && error != ENOTSUP) {
      failedWith(instruction, error);
      rollBack(path, undo);
      return i;
    }
    if (instruction.set) {
      std::string value = serializedElement(instruction.element);
      error = value.empty() ? EIO : DeadProperties::write(path, instruction.name, value);
    } else {
      error = DeadProperties::remove(path, instruction.name);
    }
    if (error != 0) {
      failedWith(instruction, error);
      rollBack(path, undo);
      return i;
    }
    // Recorded only after the change succeeded, so a rollback works through nothing but steps that
    // took effect.
    undo.push_back({instruction.name, std::move(old)});
  }
  // The times last: they are the one change that cannot be taken back.
  if (modificationTime || accessTime) {
    // Access time comes first, then modification time, and UTIME_OMIT leaves that one untouched.
    // With only a modification time of 1000 the pair is {0, UTIME_OMIT}, {1000, 0}.
    struct timespec times[2] = {{accessTime.value_or(0), accessTime ? 0 : UTIME_OMIT},
                                {modificationTime.value_or(0), modificationTime ? 0 : UTIME_OMIT}};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
      // Saved at once, as logging and the rollback can overwrite errno.
      int error = errno;
      QV_LOG_ERROR("Failed setting the times of \"{}\" (errno {})", path, error);
      rollBack(path, undo);
      // One call sets both times, so the failure is put on the first time instruction; the handler
      // gives the others 424.
      for (size_t i = 0; i < instructions.size(); ++i) {
        Target target = instructions[i].target;
        if (target == Target::ModificationTime || target == Target::AccessTime) {
          failedWith(instructions[i], error);
          return i;
        }
      }
    }
  }
  return std::nullopt;
}

const char* statusLine(int status) {
  switch (status) {
    case 200:
      return "HTTP/1.1 200 OK";
    case 403:
      return "HTTP/1.1 403 Forbidden";
    case 409:
      return "HTTP/1.1 409 Conflict";
    case 424:
      return "HTTP/1.1 424 Failed Dependency";
    case 507:
      return "HTTP/1.1 507 Insufficient Storage";
    default:
      return "HTTP/1.1 500 Internal Server Error";
  }
}

}  // namespace

bool DAVResponse::handleProppatch(const Request& request) {
  if (!request.contained || !itemExists(request.fullPath)) return false;
  std::optional<PropertyUpdate> update = parsePropertyUpdate(request.body);
  if (!update) {
    QV_LOG_WARN("HTTP Server: Invalid DAV properties\n{}",
                request.body ? request.body->str() : std::string());
    status_ = 400;
    return true;
  }
  std::vector<Instruction> instructions;
  for (PropertyInstruction& instruction : update->instructions)
    instructions.push_back({std::move(instruction), 200, {}});

  // All or nothing (RFC 4918 9.2): every instruction is checked first, and
  // when one cannot be carried out none is, the others answering 424.
  for (Instruction& instruction : instructions) validate(instruction);
  auto failed = std::find_if(instructions.begin(), instructions.end(),
                             [](const Instruction& i) { return i.status != 200; });
  std::optional<size_t> failedIndex;
  if (failed != instructions.end()) {
    failedIndex = static_cast<size_t>(failed - instructions.begin());
  } else {
    failedIndex = apply(request.fullPath, instructions);
  }
  if (failedIndex) {
    for (Instruction& instruction : instructions) {
      // Instructions that failed validation keep their own status: with only the second of three
      // protected, the result is 424, 403, 424.
      if (instruction.status == 200) instruction.status = 424;
    }
  }

  // One propstat per status, its properties in request order.
  std::map<int, std::pair<std::string, std::string>> byStatus;  // properties, description
  for (const Instruction& instruction : instructions) {
    auto& [properties, description] = byStatus[instruction.status];
    properties += propertyNameElement(instruction.name);
    // Two properties failing for the same reason share a propstat, and its sentence is added once.
    if (!instruction.reason.empty() && description.find(instruction.reason) == std::string::npos) {
      if (!description.empty()) description += ' ';
      description += instruction.reason;
    }
  }
  std::string reply = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>";
  reply += "<D:multistatus xmlns:D=\"DAV:\">\n<D:response>";
  std::string hrefPath = "/" + request.resourcePath;
  if (isFolder(request.fullPath) && !hrefPath.ends_with('/')) hrefPath += '/';
  reply += "<D:href>" + percentEncodePath(hrefPath) + "</D:href>";
  for (const auto& [status, group] : byStatus) {
    reply += "<D:propstat><D:prop>" + group.first + "</D:prop>";
    reply += std::string("<D:status>") + statusLine(status) + "</D:status>";
    if (!group.second.empty()) {
      reply += "<D:responsedescription>" + XMLEscaped(group.second) + "</D:responsedescription>";
    }
    reply += "</D:propstat>";
  }
  reply += "</D:response>\n</D:multistatus>";
  setXMLBody(std::move(reply));
  status_ = 207;
  return true;
}

}  // namespace qv
