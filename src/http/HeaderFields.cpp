/*
 * Compares and edits header fields kept as a flat list of pairs. Lookups go through find, which
 * scans from the front, so get, set and add act on the first field whose name matches. Removal
 * instead erases every match.
 */
#include "http/HeaderFields.h"

#include <algorithm>
#include <cctype>

namespace qv {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, which bytes from 0x80 up
           // become where char is signed.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

const HeaderFields::Item* HeaderFields::find(std::string_view name) const {
  for (auto& item : items_)
    if (equalsIgnoringCase(item.first, name)) return &item;
  return nullptr;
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
  items_.emplace_back(std::move(name), std::move(value));
}

void HeaderFields::add(std::string name, std::string value) {
  if (auto* item = const_cast<Item*>(find(name))) {
    // "Accept: a" followed by "accept: b" leaves one field, spelled "Accept", with the value "a,
    // b".
    item->second += ", ";
    item->second += value;
    return;
  }
  items_.emplace_back(std::move(name), std::move(value));
}

void HeaderFields::remove(std::string_view name) {
  std::erase_if(items_, [&](const Item& i) { return equalsIgnoringCase(i.first, name); });
}

}  // namespace qv
