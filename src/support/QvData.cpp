#include "support/QvData.h"

// The MD5 of the Digest check uses OpenSSL's plain MD5 functions, deprecated
// in OpenSSL 3 in favour of EVP: EVP there allocates a new context state on
// every initialisation, while MD5_CTX lives on the stack.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/md5.h>

#include <algorithm>
#include <cstdint>

namespace qv::QvData {

namespace {

std::string digest(std::string_view bytes, const EVP_MD* type) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // EVP_Digest takes a size_t count, so even buffers of 4 GiB and more are
  // digested whole.
  if (EVP_Digest(bytes.data(), bytes.size(), out, &size, type, nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(out), size);
}

// Fetched once: the implicit fetch behind EVP_md5() costs more than the
// digest of a short text, and Digest authentication hashes three per request.
const EVP_MD* md5Type() {
  static EVP_MD* type = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return type;
}
const EVP_MD* sha1Type() {
  static EVP_MD* type = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return type;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of a Base64 symbol, kEndMark for "=", kSkip for anything else.
constexpr int kEndMark = -1;
constexpr int kSkip = -2;

int symbolValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return kEndMark;
  return kSkip;
}

}  // namespace

std::string md5Digest(std::string_view bytes) {
  return digest(bytes, md5Type());
}

std::string sha1Digest(std::string_view bytes) {
  return digest(bytes, sha1Type());
}

std::string hexStringValue(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    text += kHex[b >> 4];
    text += kHex[b & 0x0F];
  }
  return text;
}

std::string md5Hex(std::string_view bytes) {
  return hexStringValue(md5Digest(bytes));
}

std::array<char, 32> md5HexJoined(std::initializer_list<std::string_view> parts) {
  MD5_CTX context;
  bool ok = MD5_Init(&context) == 1;
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) ok = ok && MD5_Update(&context, ":", 1) == 1;
    ok = ok && MD5_Update(&context, part.data(), part.size()) == 1;
    first = false;
  }
  unsigned char out[MD5_DIGEST_LENGTH];
  ok = ok && MD5_Final(out, &context) == 1;
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<char, 32> text{};
  // A failed digest yields zeros, which no client response equals.
  for (unsigned i = 0; ok && i < MD5_DIGEST_LENGTH; ++i) {
    text[2 * i] = kHex[out[i] >> 4];
    text[2 * i + 1] = kHex[out[i] & 0x0F];
  }
  return text;
}

std::string base64Encoded(std::string_view bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    size_t real = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (real > 1) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (real > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
    text += kAlphabet[(group >> 18) & 0x3F];
    text += kAlphabet[(group >> 12) & 0x3F];
    text += real > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    text += real > 2 ? kAlphabet[group & 0x3F] : '=';
  }
  return text;
}

std::string base64Decoded(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  // The slots keep their symbols from one group to the next: a group cut short
  // by "=" after one symbol takes its second symbol from the previous group.
  unsigned char slots[4] = {0, 0, 0, 0};
  int filled = 0;
  for (unsigned char c : text) {
    int value = symbolValue(c);
    if (value == kSkip) continue;
    size_t yield = 3;
    bool last = false;
    if (value == kEndMark) {
      if (filled == 0) break;
      yield = filled <= 2 ? 1 : 2;
      filled = 3;
      last = true;
      slots[filled++] = c;
    } else {
      slots[filled++] = static_cast<unsigned char>(value);
    }
    if (filled == 4) {
      filled = 0;
      const unsigned char out[3] = {
          static_cast<unsigned char>((slots[0] << 2) | ((slots[1] & 0x30) >> 4)),
          static_cast<unsigned char>(((slots[1] & 0x0F) << 4) | ((slots[2] & 0x3C) >> 2)),
          static_cast<unsigned char>(((slots[2] & 0x03) << 6) | (slots[3] & 0x3F)),
      };
      bytes.append(reinterpret_cast<const char*>(out), yield);
    }
    if (last) break;
  }
  return bytes;
}

}  // namespace qv::QvData
