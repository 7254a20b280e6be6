#pragma once

// Header-only: a "system bus" that accepts every connection and never says a word, for the waits
// on the bus that must have a time limit.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace keldane::test_support {

class SilentBus {
 public:
  SilentBus() {
    const std::string path = (folder_.path() / "bus").string();
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    listening_ = ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(listener_, 16) == 0 && ::pipe2(stop_, O_CLOEXEC) == 0;
    address_ = "unix:path=" + path;
    if (listening_) accepter_ = std::thread([this] { accept_all(); });
  }
  ~SilentBus() {
    if (accepter_.joinable()) {
      [[maybe_unused]] auto written = ::write(stop_[1], "x", 1);
      accepter_.join();
    }
    for (const int fd : accepted_) ::close(fd);
    for (const int fd : {listener_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;

  bool listening() const { return listening_; }
  const std::string& address() const { return address_; }

 private:
  // Takes every caller in and keeps it, unanswered, until the bus goes.
  void accept_all() {
    while (true) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      const int caller = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (caller >= 0) accepted_.push_back(caller);
    }
  }

  keldane::testing::TempDir folder_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  bool listening_ = false;
  std::string address_;
  std::vector<int> accepted_;  // touched by the accepter only until it is joined
  std::thread accepter_;
};

}  // namespace keldane::test_support
