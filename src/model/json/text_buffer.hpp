#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace keldane::json {

// Text that is sized ahead of what has been written, so an append costs a bounds check and a copy
// rather than a call into std::string. Large answers are written through it: its memory grows by
// realloc, which moves big blocks without copying them and does not clear the new room.
class TextBuffer {
 public:
  TextBuffer() = default;
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  TextBuffer(TextBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        capacity_(std::exchange(other.capacity_, 0)),
        used_(std::exchange(other.used_, 0)) {}
  TextBuffer& operator=(TextBuffer&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = std::exchange(other.data_, nullptr);
      capacity_ = std::exchange(other.capacity_, 0);
      used_ = std::exchange(other.used_, 0);
    }
    return *this;
  }
  ~TextBuffer() { std::free(data_); }

  void append(char c) {
    *room(1) = c;
    ++used_;
  }

  void append(std::string_view text) {
    if (text.empty()) return;
    std::memcpy(room(text.size()), text.data(), text.size());
    used_ += text.size();
  }

  void append(std::size_t count, char c) {
    if (count == 0) return;
    std::memset(room(count), c, count);
    used_ += count;
  }

  // Space for `bytes` more bytes at the end; advance() by as many as were written there.
  char* room(std::size_t bytes) {
    if (capacity_ - used_ < bytes) grow(bytes);
    return data_ + used_;
  }

  void advance(std::size_t bytes) { used_ += bytes; }

  std::string_view view() const { return {data_ == nullptr ? "" : data_, used_}; }
  // Empty again, keeping the memory for the next text.
  void clear() { used_ = 0; }

  // The text written so far; the buffer starts over empty.
  std::string take() {
    std::string out(data_ == nullptr ? "" : data_, used_);
    std::free(std::exchange(data_, nullptr));
    capacity_ = 0;
    used_ = 0;
    return out;
  }

 private:
  // Out of line, so that room() stays small enough to inline everywhere.
  void grow(std::size_t bytes);

  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
};

}  // namespace keldane::json
