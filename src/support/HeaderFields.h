#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// Header fields in the order they were set; names match without regard to case.
class HeaderFields {
 public:
  using Item = std::pair<std::string, std::string>;

  HeaderFields() = default;
  HeaderFields(const HeaderFields& other) { *this = other; }
  HeaderFields& operator=(const HeaderFields& other);
  HeaderFields(HeaderFields&& other) noexcept
      : items_(std::move(other.items_)), count_(std::exchange(other.count_, 0)) {}
  HeaderFields& operator=(HeaderFields&& other) noexcept {
    items_ = std::move(other.items_);
    count_ = std::exchange(other.count_, 0);
    return *this;
  }

  std::optional<std::string> get(std::string_view name) const;
  // The value without a copy; null when the field is absent.
  const std::string* value(std::string_view name) const {
    const Item* item = find(name);
    return item ? &item->second : nullptr;
  }
  bool has(std::string_view name) const { return find(name) != nullptr; }
  // Sets or replaces one field.
  void set(std::string name, std::string value);
  // Adds a received field; a repeated name joins its values with ", " as HTTP
  // list fields do.
  void add(std::string_view name, std::string_view value);
  // Adds one more field line even when the name is already present (a reply
  // that offers several authentication challenges, one per line).
  void append(std::string name, std::string value);
  void remove(std::string_view name);
  std::span<const Item> items() const { return {items_.data(), count_}; }
  bool empty() const { return count_ == 0; }
  // Removes every field but keeps the memory of their texts, so the fields
  // of the next request on a connection are mostly stored without allocating.
  void clear() { count_ = 0; }

 private:
  const Item* find(std::string_view name) const;
  // The next free item: a cleared one when there is one.
  Item& nextItem();

  std::vector<Item> items_;  // the first count_ are the fields
  size_t count_ = 0;
};

}  // namespace qv
