// How the desktop application ends when its window closes: on a stand-in event loop, in a
// child process of its own, since the application may end that process itself.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "app/desktop.hpp"
#include "platform/process_reap.hpp"
#include "support/temp_dir.hpp"

namespace keldane {
namespace {

std::atomic<bool> command_running{false};

void refuse_exit_under_running_command() {
  if (!command_running.load()) return;
  static const char kText[] = "exit handler ran under a running command";
  [[maybe_unused]] auto written = ::write(1, kText, sizeof kText - 1);
  ::_exit(70);
}

enum class AtClose { CommandRunning, Idle };

struct Ending {
  int status = -1;
  std::string out;
};

// The window opens, runs one blocking command (whose answer never returns while `at_close` is
// CommandRunning), prints a line without flushing it, and closes with status 3.
Ending close_window(AtClose at_close) {
  testing::TempDir home;
  const std::string out_file = (home.path() / "stdout").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    std::atexit(refuse_exit_under_running_command);
    const auto loop = [at_close](const platform::shell::ShellConfig&, platform::CommandHandler handler) -> Result<int> {
      std::promise<void> answered;
      platform::Invocation call;
      call.name = "load_night_run_history";
      call.args_json = "{}";
      call.open_channel = [](std::string_view) { return std::nullopt; };
      call.reply = [&answered, at_close](Result<std::string>) {
        if (at_close == AtClose::CommandRunning) command_running = true;
        answered.set_value();
        // The page that would take this answer is gone; the command waits on.
        while (at_close == AtClose::CommandRunning) std::this_thread::sleep_for(std::chrono::hours(1));
      };
      handler(std::move(call));
      answered.get_future().wait();
      std::printf("the window closed");
      return 3;
    };
    std::exit(app::run(platform::shell::ShellConfig{}, loop));
  }
  Ending ending;
  // Only a guard against a hang: the child ends long before.
  if (!platform::wait_for_exit(pid, std::chrono::seconds(120))) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ending.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::stringstream text;
  text << std::ifstream(out_file).rdbuf();
  ending.out = text.str();
  return ending;
}

TEST(DesktopTest, ClosingTheWindowUnderARunningCommandEndsAtOnceWithItsStatusAndFlushedOutput) {
  const Ending ending = close_window(AtClose::CommandRunning);
  EXPECT_EQ(ending.status, 3);
  EXPECT_EQ(ending.out, "the window closed");
}

TEST(DesktopTest, ClosingAnIdleWindowReturnsItsStatus) {
  const Ending ending = close_window(AtClose::Idle);
  EXPECT_EQ(ending.status, 3);
  EXPECT_EQ(ending.out, "the window closed");
}

}  // namespace
}  // namespace keldane
