#include "support/ContentGenerations.h"

namespace qv {

ContentGenerations& ContentGenerations::shared() {
  // Never destroyed: a pool thread may still be making a tag at exit.
  static auto* generations = new ContentGenerations(4096);
  return *generations;
}

uint64_t ContentGenerations::generationOf(const FileAttributes& attributes) const {
  if (!any_.load(std::memory_order_acquire)) return 0;
  std::lock_guard lock(mutex_);
  auto record = records_.find(attributes.identity);
  if (record == records_.end() || !record->second.attributes.sameVersionAs(attributes)) return 0;
  return record->second.generation;
}

void ContentGenerations::recordChange(const FileAttributes& attributes) {
  std::lock_guard lock(mutex_);
  auto record = records_.find(attributes.identity);
  if (record == records_.end()) {
    // Full: one record goes, whichever. Such changes are rare; a record
    // forgotten gives its file back the tag it had before the change.
    if (records_.size() >= capacity_ && !records_.empty()) records_.erase(records_.begin());
    record = records_.emplace(attributes.identity, Record{attributes, 0}).first;
  }
  record->second.attributes = attributes;
  record->second.generation = ++lastGeneration_;
  any_.store(true, std::memory_order_release);
}

}  // namespace qv
