#include "chat/store_wait.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

namespace keldane::chat::sqlite {

namespace {

std::string seconds_text(std::chrono::milliseconds span) {
  return std::to_string((span.count() + 999) / 1000);
}

}  // namespace

int WriterWait::on_busy(void* self, int attempts) noexcept {
  try {
    return static_cast<WriterWait*>(self)->wait_more(attempts) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

WriterWait::Marks WriterWait::look() const {
  // Plain stat: the connection has already opened these names, so this only reads their sizes
  // and times, never their content.
  const auto mark = [](const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return Mark{};
    return Mark{.present = true,
                .inode = static_cast<unsigned long long>(info.st_ino),
                .size = static_cast<long long>(info.st_size),
                .changed_ns = static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000LL + info.st_mtim.tv_nsec};
  };
  return Marks{.store = mark(store_.string()), .log = mark(store_.string() + "-wal")};
}

bool WriterWait::wait_more(int attempts) {
  const auto now = Clock::now();
  if (attempts == 0) {
    began_ = now;
    moved_ = now;
    seen_ = look();
    gave_up_.reset();
  } else if (const Marks marks = look(); marks != seen_) {
    seen_ = marks;
    moved_ = now;
  }
  if (now - moved_ >= limits_.stalled) {
    gave_up_ = "다른 쓰기가 " + seconds_text(limits_.stalled) + "초 동안 진척 없이 채팅 저장소를 잠그고 있어 기다림을 멈췄습니다";
    return false;
  }
  if (now - began_ >= limits_.longest) {
    gave_up_ = "다른 쓰기가 " + seconds_text(limits_.longest) + "초 넘게 채팅 저장소를 차지하고 있어 기다림을 멈췄습니다";
    return false;
  }
  // Short naps: the lock is not handed over in turn, so a long nap loses it to a busier writer.
  const int nap_ms = std::min(20, 1 + attempts);
  std::this_thread::sleep_for(std::chrono::milliseconds(nap_ms));
  return true;
}

}  // namespace keldane::chat::sqlite
