#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// Header fields in the order they were set; names match without regard to case.
class HeaderFields {
 public:
  using Item = std::pair<std::string, std::string>;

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
  void add(std::string name, std::string value);
  // Adds one more field line even when the name is already present (a reply
  // that offers several authentication challenges, one per line).
  void append(std::string name, std::string value) {
    items_.emplace_back(std::move(name), std::move(value));
  }
  void remove(std::string_view name);
  const std::vector<Item>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  const Item* find(std::string_view name) const;
  std::vector<Item> items_;
};

bool equalsIgnoringCase(std::string_view a, std::string_view b);
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix);

}  // namespace qv
