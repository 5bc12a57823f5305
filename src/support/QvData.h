#pragma once

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qv::QvData {

// Byte buffers are passed as string_view and returned as std::string holding
// raw bytes.

// The 16-byte MD5 digest (RFC 1321).
std::string md5Digest(std::string_view bytes);
// The 20-byte SHA-1 digest.
std::string sha1Digest(std::string_view bytes);
// Two lower-case hexadecimal digits per byte.
std::string hexStringValue(std::string_view bytes);
// Lower-case hexadecimal MD5 of the bytes: the Digest authentication building block.
std::string md5Hex(std::string_view bytes);
// Lower-case hexadecimal MD5 of the parts joined by colons, without building
// the joined text and without allocating: the three hashes of a Digest check.
std::array<char, 32> md5HexJoined(std::initializer_list<std::string_view> parts);
// RFC 4648 Base64 with padding and no line breaks.
std::string base64Encoded(std::string_view bytes);
// Lenient decoder: skips bytes outside the alphabet, stops at the first "=",
// drops an unfinished group that has no "=".
std::string base64Decoded(std::string_view text);

}  // namespace qv::QvData
