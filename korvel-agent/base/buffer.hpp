#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace korvel::core {

// A read-only view of bytes.
using ByteView = std::span<const std::uint8_t>;

// An owned byte buffer that can keep spare room before and after its contents, so that wire headers can be
// put in front and an authentication tag behind without copying the body. New storage is not zero-filled.
class Buffer {
 public:
  Buffer() noexcept = default;
  Buffer(std::initializer_list<std::uint8_t> bytes) : Buffer(copy_of({bytes.begin(), bytes.size()})) {}

  static Buffer uninitialized(std::size_t size, std::size_t headroom = 0, std::size_t tailroom = 0) {
    Buffer b;
    b.capacity_ = headroom + size + tailroom;
    if (b.capacity_) b.storage_ = std::make_unique_for_overwrite<std::uint8_t[]>(b.capacity_);
    b.offset_ = headroom;
    b.size_ = size;
    return b;
  }
  static Buffer copy_of(std::span<const std::uint8_t> bytes, std::size_t headroom = 0, std::size_t tailroom = 0) {
    Buffer b = uninitialized(bytes.size(), headroom, tailroom);
    if (!bytes.empty()) std::memcpy(b.data(), bytes.data(), bytes.size());
    return b;
  }

  Buffer(const Buffer& other) : Buffer(copy_of(other.view())) {}
  Buffer& operator=(const Buffer& other) {
    if (this != &other) *this = copy_of(other.view());
    return *this;
  }
  Buffer(Buffer&& other) noexcept
      : storage_(std::move(other.storage_)),
        capacity_(std::exchange(other.capacity_, 0)),
        offset_(std::exchange(other.offset_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  Buffer& operator=(Buffer&& other) noexcept {
    storage_ = std::move(other.storage_);
    capacity_ = std::exchange(other.capacity_, 0);
    offset_ = std::exchange(other.offset_, 0);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  std::uint8_t* data() noexcept { return storage_ ? storage_.get() + offset_ : nullptr; }
  const std::uint8_t* data() const noexcept { return storage_ ? storage_.get() + offset_ : nullptr; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::uint8_t* begin() noexcept { return data(); }
  std::uint8_t* end() noexcept { return data() + size_; }
  const std::uint8_t* begin() const noexcept { return data(); }
  const std::uint8_t* end() const noexcept { return data() + size_; }
  std::uint8_t& operator[](std::size_t i) noexcept { return data()[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data()[i]; }

  std::span<const std::uint8_t> view() const noexcept { return {data(), size_}; }
  std::span<std::uint8_t> span() noexcept { return {data(), size_}; }
  operator std::span<const std::uint8_t>() const noexcept { return view(); }
  std::vector<std::uint8_t> to_vector() const { return {begin(), end()}; }

  std::size_t headroom() const noexcept { return offset_; }
  std::size_t tailroom() const noexcept { return capacity_ - offset_ - size_; }

  // Extends the contents `n` bytes into the headroom (n <= headroom()) and returns the new start.
  std::uint8_t* grow_front(std::size_t n) noexcept {
    offset_ -= n;
    size_ += n;
    return data();
  }
  // Extends the contents `n` bytes into the tailroom (n <= tailroom()) and returns the first new byte.
  std::uint8_t* grow_back(std::size_t n) noexcept {
    size_ += n;
    return data() + size_ - n;
  }
  void drop_front(std::size_t n) noexcept {
    offset_ += n;
    size_ -= n;
  }
  void drop_back(std::size_t n) noexcept { size_ -= n; }

  friend bool operator==(const Buffer& a, const Buffer& b) noexcept {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
  }

 private:
  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

}  // namespace korvel::core
