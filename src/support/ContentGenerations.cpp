#include "support/ContentGenerations.h"

namespace qv {
namespace {

bool sameAttributes(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

ContentGenerations& ContentGenerations::shared() {
  // Never destroyed: a pool thread may still be making a tag at exit.
  static auto* generations = new ContentGenerations(4096);
  return *generations;
}

uint64_t ContentGenerations::generationOf(const struct stat& info) const {
  if (!any_.load(std::memory_order_acquire)) return 0;
  std::lock_guard lock(mutex_);
  auto record = records_.find(Identity{info.st_dev, info.st_ino});
  if (record == records_.end() || !sameAttributes(record->second.attributes, info)) return 0;
  return record->second.generation;
}

void ContentGenerations::recordChange(const struct stat& info) {
  std::lock_guard lock(mutex_);
  Identity identity{info.st_dev, info.st_ino};
  auto record = records_.find(identity);
  if (record == records_.end()) {
    // Full: one record goes, whichever. Such changes are rare; a record
    // forgotten gives its file back the tag it had before the change.
    if (records_.size() >= capacity_ && !records_.empty()) records_.erase(records_.begin());
    record = records_.emplace(identity, Record{info, 0}).first;
  }
  record->second.attributes = info;
  record->second.generation = ++lastGeneration_;
  any_.store(true, std::memory_order_release);
}

}  // namespace qv
