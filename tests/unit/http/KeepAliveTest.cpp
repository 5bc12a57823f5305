// Whether a client asks for its connection to close after the reply.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "http/KeepAlive.h"

namespace qv {
namespace {

TEST(KeepAlive, ByVersionAndConnectionField) {
  struct Case {
    const char* version;
    std::optional<std::string_view> connection;
    bool closes;
  };
  // The field is a comma-separated list, compared element by element without regard to case or
  // surrounding blanks, so "closed" is not "close". HTTP/1.1 stays open unless "close" is listed,
  // HTTP/1.0 closes unless "keep-alive" is, and for HTTP/2.0 "close" has no effect.
  const Case cases[] = {
      {"HTTP/1.1", std::nullopt, false}, {"HTTP/1.1", "Close", true},
      {"HTTP/1.1", "keep-alive", false}, {"HTTP/1.1", "TE, close", true},
      {"HTTP/1.1", "closed", false},     {"HTTP/1.0", std::nullopt, true},
      {"HTTP/1.0", "KEEP-ALIVE", false}, {"HTTP/1.0", "TE ,\tKeep-Alive ", false},
      {"HTTP/1.0", "close", true},       {"HTTP/2.0", "close", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(clientAsksToClose(c.version, c.connection), c.closes)
        << c.version << " " << c.connection.value_or("(none)");
}

}  // namespace
}  // namespace qv
