#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The WebDAV "If" request header (RFC 4918 10.4), read by its grammar:
//   If          = 1*No-tag-list | 1*Tagged-list
//   Tagged-list = Resource-Tag 1*List      Resource-Tag = "<" Simple-ref ">"
//   List        = "(" 1*Condition ")"
//   Condition   = ["Not"] (State-token | "[" entity-tag "]")
//   State-token = "<" absolute-URI ">"
// with optional white space between the parts.

struct IfCondition {
  bool negated = false;    // preceded by "Not"
  bool entityTag = false;  // an entity tag rather than a state token
  std::string value;       // the token without its angle brackets, or the
                           // entity tag with its quotes (and "W/" if weak)
};

struct IfList {
  std::optional<std::string> resourceTag;  // without its angle brackets
  std::vector<IfCondition> conditions;     // never empty
};

struct IfHeader {
  std::vector<IfList> lists;  // never empty

  // The first state token that is not negated, in header order: the lock a
  // refresh names.
  std::optional<std::string> firstStateToken() const;
  // Whether `token` is one of the state tokens submitted (not negated).
  bool submitsStateToken(std::string_view token) const;
};

// Absent when the value does not follow the grammar (an empty value, an
// unclosed bracket, tagged and untagged lists mixed, a state token that is not
// an absolute URI, a malformed entity tag...).
std::optional<IfHeader> parseIfHeader(std::string_view value);

}  // namespace qv
