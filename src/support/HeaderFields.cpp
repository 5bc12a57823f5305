#include "support/HeaderFields.h"

#include <algorithm>

#include "support/Text.h"

namespace qv {

HeaderFields& HeaderFields::operator=(const HeaderFields& other) {
  if (this != &other) {
    // Copies the live items only; spares of the other object stay behind.
    items_.assign(other.items_.begin(), other.items_.begin() + other.count_);
    count_ = other.count_;
  }
  return *this;
}

// Gives the first match, so after append has repeated a name, get, set and add work on the
// earliest of those fields.
const HeaderFields::Item* HeaderFields::find(std::string_view name) const {
  for (const Item& item : items())
    if (equalsIgnoringCase(item.first, name)) return &item;
  return nullptr;
}

HeaderFields::Item& HeaderFields::nextItem() {
  // Growing may move the items, so pointers from find or value do not outlast an added field. A
  // reused item still holds its old texts, and the caller must overwrite both.
  if (count_ == items_.size()) items_.emplace_back();
  return items_[count_++];
}

std::optional<std::string> HeaderFields::get(std::string_view name) const {
  if (auto* item = find(name)) return item->second;
  return std::nullopt;
}

void HeaderFields::set(std::string name, std::string value) {
  if (auto* item = const_cast<Item*>(find(name))) {
    item->second = std::move(value);
    return;
  }
  nextItem() = {std::move(name), std::move(value)};
}

void HeaderFields::add(std::string_view name, std::string_view value) {
  if (auto* item = const_cast<Item*>(find(name))) {
    item->second.append(", ").append(value);
    return;
  }
  Item& item = nextItem();
  // Assigning copies the text into the memory a spare item already has, where moving a new string
  // in would replace it.
  item.first.assign(name);
  item.second.assign(value);
}

void HeaderFields::append(std::string name, std::string value) {
  nextItem() = {std::move(name), std::move(value)};
}

void HeaderFields::remove(std::string_view name) {
  auto end = items_.begin() + static_cast<std::ptrdiff_t>(count_);
  // Drops every field of that name and closes the gaps in order. The vector keeps its size, so the
  // items left past the new count become spares.
  auto kept = std::remove_if(items_.begin(), end,
                             [&](const Item& i) { return equalsIgnoringCase(i.first, name); });
  count_ = static_cast<size_t>(kept - items_.begin());
}

}  // namespace qv
