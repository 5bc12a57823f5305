// Body framing: Content-Length and chunk-size lines against plain reference
// readings, and the input read as a chunked body the way the connection reads
// one; a body so read, framed again in one chunk, reads back the same.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "http/BodyFraming.h"

namespace {

constexpr size_t kMaxChunkSizeLineLength = 200;  // as the connection reads them
constexpr size_t kMaxTrailerLineLength = 8190;

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<uint64_t> referenceContentLength(std::string_view value) {
  std::optional<uint64_t> length;
  size_t start = 0;
  while (true) {
    size_t comma = value.find(',', start);
    std::string_view item =
        trimmed(value.substr(start, comma == std::string_view::npos ? value.npos : comma - start));
    uint64_t n = 0;
    if (item.empty() || item.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), n);
    if (error != std::errc() || end != item.data() + item.size()) return std::nullopt;
    if (n > qv::kMaxContentLength) return std::nullopt;
    if (length && *length != n) return std::nullopt;
    length = n;
    if (comma == std::string_view::npos) return length;
    start = comma + 1;
  }
}

std::optional<uint64_t> referenceChunkSize(std::string_view line) {
  if (line.size() < 2 || line.substr(line.size() - 2) != "\r\n") return std::nullopt;
  line.remove_suffix(2);
  if (line.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  size_t digits = line.find_first_not_of("0123456789abcdefABCDEF");
  if (digits == std::string_view::npos) digits = line.size();
  if (digits == 0) return std::nullopt;
  uint64_t n = 0;
  auto [end, error] = std::from_chars(line.data(), line.data() + digits, n, 16);
  if (error != std::errc() || end != line.data() + digits) return std::nullopt;
  std::string_view rest = trimmed(line.substr(digits));
  if (!rest.empty() && rest.front() != ';') return std::nullopt;
  return n;
}

// The next line with its CRLF, at most `limit` bytes; absent when there is
// none within the limit (the connection refuses such a line).
std::optional<std::string_view> takeLine(std::string_view& input, size_t limit) {
  size_t end = input.find("\r\n");
  if (end == std::string_view::npos || end + 2 > limit) return std::nullopt;
  std::string_view line = input.substr(0, end + 2);
  input.remove_prefix(end + 2);
  return line;
}

// The body of a chunked message at the start of `input`; absent when the
// framing is refused or cut short.
std::optional<std::string> readChunked(std::string_view input) {
  std::string body;
  while (true) {
    auto line = takeLine(input, kMaxChunkSizeLineLength);
    if (!line) return std::nullopt;
    std::optional<uint64_t> size = qv::parseChunkSizeLine(*line);
    if (size != referenceChunkSize(*line)) abort();
    if (!size) return std::nullopt;
    if (*size == 0) break;
    if (*size > input.size() || input.size() - *size < 2) return std::nullopt;
    body.append(input.substr(0, *size));
    input.remove_prefix(*size);
    if (input.substr(0, 2) != "\r\n") return std::nullopt;
    input.remove_prefix(2);
  }
  while (true) {
    auto line = takeLine(input, kMaxTrailerLineLength);
    if (!line) return std::nullopt;
    qv::TrailerLine kind = qv::classifyTrailerLine(*line);
    if ((kind == qv::TrailerLine::End) != (*line == "\r\n")) abort();
    if (kind == qv::TrailerLine::End) return body;
    if (kind == qv::TrailerLine::Malformed) return std::nullopt;
    if (line->find(':') == std::string_view::npos) abort();
  }
}

std::string hex(uint64_t n) {
  char digits[17];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, n, 16);
  return std::string(digits, end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (qv::parseContentLength(input) != referenceContentLength(input)) abort();
  if (qv::parseChunkSizeLine(input) != referenceChunkSize(input)) abort();
  qv::classifyTrailerLine(input);
  if (qv::isChunkedTransferCoding(input) && trimmed(input).size() != 7) abort();

  if (std::optional<std::string> body = readChunked(input)) {
    std::string again = hex(body->size()) + " ;ext=1\r\n" + *body + "\r\n0\r\nX: y\r\n\r\n";
    if (body->empty()) again = "0\r\n\r\n";
    if (readChunked(again) != body) abort();
  }
  return 0;
}
