// The request-head parser: the input is fed once whole and once in pieces whose
// sizes come from the first bytes; both must reach the same verdict and the
// same head. An accepted head is then serialised, parsed again and compared.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/HTTPMessage.h"

namespace {

constexpr size_t kPatternSize = 8;

struct Outcome {
  bool accepted;
  bool complete;
};

Outcome feedWhole(qv::HTTPMessage& message, std::string_view bytes) {
  bool ok = message.appendData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return {ok, message.isHeaderComplete()};
}

// Piece sizes cycle through the pattern bytes (0 to 31). A size of 0 makes an
// empty call, which must be harmless, followed by a single byte so that the
// feeding always moves on.
Outcome feedSplit(qv::HTTPMessage& message, std::string_view bytes, std::string_view pattern) {
  bool ok = true;
  size_t k = 0;
  while (ok && !bytes.empty()) {
    size_t piece =
        pattern.empty() ? bytes.size() : static_cast<uint8_t>(pattern[k++ % pattern.size()]) % 32;
    if (piece == 0) {
      ok = message.appendData(reinterpret_cast<const uint8_t*>(bytes.data()), 0);
      piece = 1;
      if (!ok) break;
    }
    if (piece > bytes.size()) piece = bytes.size();
    ok = message.appendData(reinterpret_cast<const uint8_t*>(bytes.data()), piece);
    bytes.remove_prefix(piece);
  }
  return {ok, message.isHeaderComplete()};
}

void exercise(const qv::HTTPMessage& message) {
  volatile size_t sink = message.method().size() + message.version().size();
  if (const auto& url = message.url()) sink = sink + url->path.size() + url->text.size();
  for (const auto& [name, value] : message.allHeaderFields().items()) {
    auto found = message.headerField(name);
    if (!found) abort();
    sink = sink + found->size() + value.size();
  }
  sink = sink + message.messageData().size();
  (void)sink;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Values compare without surrounding blanks: joining a repeated field with an
// empty value leaves a trailing blank that a second parse trims.
bool sameHead(const qv::HTTPMessage& a, const qv::HTTPMessage& b) {
  const auto& fa = a.allHeaderFields().items();
  const auto& fb = b.allHeaderFields().items();
  if (fa.size() != fb.size()) return false;
  for (size_t i = 0; i < fa.size(); ++i)
    if (fa[i].first != fb[i].first || trimmed(fa[i].second) != trimmed(fb[i].second)) return false;
  return a.method() == b.method() && a.version() == b.version() &&
         a.url().has_value() == b.url().has_value() && (!a.url() || a.url()->text == b.url()->text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view pattern = input.substr(0, std::min(kPatternSize, input.size()));
  std::string_view head = input.substr(pattern.size());

  auto whole = qv::HTTPMessage::emptyRequest();
  auto split = qv::HTTPMessage::emptyRequest();
  Outcome w = feedWhole(*whole, head);
  Outcome s = feedSplit(*split, head, pattern);
  if (w.accepted != s.accepted || w.complete != s.complete) abort();
  exercise(*whole);
  exercise(*split);
  if (w.accepted && !sameHead(*whole, *split)) abort();

  // A refused message stays refused.
  if (!w.accepted && whole->appendData(reinterpret_cast<const uint8_t*>("\r\n"), 2)) abort();

  if (w.accepted && w.complete) {
    // What was accepted serialises to a head that parses back to the same head.
    auto again = qv::HTTPMessage::emptyRequest();
    qv::Data bytes = whole->messageData();
    Outcome r = feedWhole(*again, bytes.str());
    if (!r.accepted || !r.complete || !sameHead(*whole, *again)) abort();
  }

  // Responses: any status code and a field taken from the input serialise.
  int64_t code = size >= 2 ? (data[0] << 8 | data[1]) : 200;
  auto response = qv::HTTPMessage::response(code, std::nullopt, "HTTP/1.1");
  response->setHeaderField("X-Fuzz", std::string(head.substr(0, 64)));
  response->setHeaderField("x-fuzz", "replaced");
  std::string text = response->messageData().string();
  if (text.rfind("HTTP/1.1 " + std::to_string(code) + " ", 0) != 0) abort();
  if (text.find("X-Fuzz: replaced\r\n") == std::string::npos) abort();
  return 0;
}
