#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace keldane::platform {

// Keeps the first `cap` bytes of a stream and notes whether more came.
struct CaptureBuffer {
  CaptureBuffer() = default;
  explicit CaptureBuffer(std::size_t cap_bytes) : cap(cap_bytes) {}

  std::size_t cap = 0;
  std::string bytes;
  bool truncated = false;

  void add(std::string_view chunk);
};

enum class IoOutcome { Progress, WouldBlock, Closed };

inline constexpr std::size_t kReadChunk = 64 * 1024;

// One non-blocking read into `chunk` (resized to what was read). Closed on end of stream or error.
IoOutcome read_chunk(int fd, std::string& chunk);

// One non-blocking write of a prefix of `bytes`; removes what was written. Closed when the reader
// is gone (EPIPE) or on another error.
IoOutcome write_chunk(int fd, std::string_view& bytes);

// Milliseconds for poll(), rounded up so a sub-millisecond rest does not spin.
int poll_millis(std::chrono::steady_clock::duration rest);

}  // namespace keldane::platform
