#pragma once

// A private X server (Xvfb) for the start-up benchmark, watched from outside the programs under
// measurement: when a large top-level window is mapped, and a block signature of the screen
// after every drawing that the server reports (its framebuffer file, read on each damage event).

#include <sys/types.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "frames.hpp"

namespace keldane::startup_bench {

Nanos monotonic_now();

class Screen {
 public:
  // Starts Xvfb with its framebuffer in `folder`; nullopt (after saying why) when it cannot.
  static std::optional<Screen> start(const std::filesystem::path& folder, int width, int height);
  Screen(Screen&& other) noexcept;
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  Screen& operator=(Screen&&) = delete;
  ~Screen();

  const std::string& display() const { return display_; }

  // Forgets the previous run's map time and frames.
  void begin_run();
  // Handles the server's events, waiting at most `wait` for one (or for `other_fd` to become
  // readable, when it is not -1), and records a frame when something was drawn.
  void pump(Nanos wait, int other_fd);
  // Records the screen as it is now, drawn or not.
  void capture();

  std::optional<Nanos> mapped_at() const { return mapped_at_; }
  const std::vector<Frame>& frames() const { return frames_; }
  const SettleWatch& settle() const { return settle_; }

 private:
  Screen() = default;
  void record(Nanos at);
  void watch_window(Window window);

  pid_t server_ = -1;
  std::string display_;
  Display* connection_ = nullptr;
  int damage_event_ = 0;
  std::vector<Damage> damages_;
  const unsigned char* pixels_ = nullptr;  // first pixel row inside the mapped file
  void* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  int width_ = 0;
  int height_ = 0;
  int bytes_per_line_ = 0;
  int min_window_width_ = 0;
  std::optional<Nanos> mapped_at_;
  std::vector<Frame> frames_;
  SettleWatch settle_;
};

}  // namespace keldane::startup_bench
