#pragma once

// A forked child process that a test steers over two pipes, as a tool holding its store would be.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace keldane::test_support {

// A child process running `body`; it is killed when this goes.
class ForkedChild {
 public:
  // `body` gets a descriptor to write one byte to once it is ready, and one to read orders from.
  explicit ForkedChild(const std::function<int(int ready, int orders)>& body) {
    int ready[2];
    int orders[2];
    if (::pipe(ready) != 0 || ::pipe(orders) != 0) ADD_FAILURE() << "pipe";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(orders[1]);
      ::_exit(body(ready[1], orders[0]));
    }
    ::close(ready[1]);
    ::close(orders[0]);
    ready_ = ready[0];
    orders_ = orders[1];
  }
  ~ForkedChild() {
    kill();
    ::close(ready_);
    ::close(orders_);
  }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  // The next byte the child reports, or 0 once it has gone.
  char wait_ready() const {
    char byte = 0;
    return ::read(ready_, &byte, 1) == 1 ? byte : 0;
  }
  void order(char byte) const { (void)!::write(orders_, &byte, 1); }
  // Kills it at once, as a crash would.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // How it ended: its exit code, or 128 + the signal that killed it.
  int wait_end() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Its exit code once it ends by itself; -1 when a signal ended it.
  int wait_exit() {
    const int end = wait_end();
    return end >= 128 ? -1 : end;
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1;
  int orders_ = -1;
};

// In the child: reports `byte` to the test.
inline void report(int fd, char byte) { (void)!::write(fd, &byte, 1); }

}  // namespace keldane::test_support
