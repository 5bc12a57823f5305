#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// An immutable run of bytes that shares its storage: copies and slices are
// cheap, so a piece can be handed from a response to the socket without copying.
class Data {
 public:
  Data() = default;

  static Data copy(const void* bytes, size_t size) {
    auto buf = std::make_shared<std::vector<uint8_t>>(static_cast<const uint8_t*>(bytes),
                                                      static_cast<const uint8_t*>(bytes) + size);
    return Data(buf, buf->data(), buf->size());
  }
  static Data fromVector(std::vector<uint8_t> bytes) {
    auto buf = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
    return Data(buf, buf->data(), buf->size());
  }
  static Data fromString(std::string_view text) { return copy(text.data(), text.size()); }
  static Data fromString(std::string&& text) {
    auto buf = std::make_shared<std::string>(std::move(text));
    return Data(buf, reinterpret_cast<const uint8_t*>(buf->data()), buf->size());
  }
  // Bytes with static storage duration (a string literal): nothing to own,
  // nothing destroyed at exit while a pool thread may still be sending them.
  static Data literal(std::string_view text) {
    return Data(nullptr, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  // A view that keeps `owner` alive for as long as the view lives.
  static Data view(std::shared_ptr<const void> owner, const void* bytes, size_t size) {
    return Data(std::move(owner), static_cast<const uint8_t*>(bytes), size);
  }

  const uint8_t* bytes() const { return ptr_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t operator[](size_t i) const { return ptr_[i]; }
  std::string_view str() const { return {reinterpret_cast<const char*>(ptr_), size_}; }
  std::string string() const { return std::string(str()); }
  std::vector<uint8_t> vector() const { return {ptr_, ptr_ + size_}; }

  Data slice(size_t offset, size_t length) const { return Data(owner_, ptr_ + offset, length); }

  bool operator==(const Data& other) const {
    return size_ == other.size_ && (size_ == 0 || std::memcmp(ptr_, other.ptr_, size_) == 0);
  }

 private:
  Data(std::shared_ptr<const void> owner, const uint8_t* ptr, size_t size)
      : owner_(std::move(owner)), ptr_(ptr), size_(size) {}

  std::shared_ptr<const void> owner_;
  const uint8_t* ptr_ = nullptr;
  size_t size_ = 0;
};

}  // namespace qv
