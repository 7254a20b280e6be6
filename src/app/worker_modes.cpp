#include "app/worker_modes.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/worker_replies.hpp"
#include "claude_dispatch/worker/night_worker.hpp"
#include "codex_dispatch/worker/night_worker.hpp"
#include "night_coordinator/launch.hpp"

namespace keldane::app {
namespace {

enum class StdinError { Unreadable, TooLong };

// Reads standard input to its end; one byte past the cap is a refusal, not a cut.
std::expected<std::string, StdinError> read_stdin_capped(std::size_t cap) {
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(StdinError::Unreadable);
    }
    if (data.size() + static_cast<std::size_t>(n) > cap) return std::unexpected(StdinError::TooLong);
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

struct WorkerTexts {
  std::size_t cap;
  const char* unreadable;
  const char* too_long;
  const char* not_built;
};

WorkerTexts texts_for(Mode mode) {
  switch (mode) {
    case Mode::CodexNightWorker:
      return {2'097'152, "야간 계약을 읽지 못했습니다.", "야간 계약이 2MB를 넘어 거부했습니다.",
              "이 빌드에는 Codex 야간 작업자가 아직 없습니다."};
    case Mode::ClaudeNightWorker:
      return {2'097'152, "Claude 야간 계약을 읽지 못했습니다.", "Claude 야간 계약이 2MB를 넘어 거부했습니다.",
              "이 빌드에는 Claude 야간 작업자가 아직 없습니다."};
    default:
      return {65'536, "밤 coordinator 계약을 읽지 못했습니다.", "밤 coordinator 계약이 64KB를 넘어 거부했습니다.",
              "이 빌드에는 밤 coordinator 작업자가 아직 없습니다."};
  }
}

void write_reply_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

Mode choose_mode(int argc, char** argv) {
  if (argc < 2 || argv[1] == nullptr) return Mode::Desktop;
  const std::string_view flag(argv[1]);
  if (flag == "--codex-night-worker") return Mode::CodexNightWorker;
  if (flag == "--claude-night-worker") return Mode::ClaudeNightWorker;
  if (flag == "--night-coordinator-worker") return Mode::NightCoordinatorWorker;
  return Mode::Desktop;
}

void run_worker(Mode mode) {
  if (mode == Mode::CodexNightWorker) return codex_dispatch::worker::run_night_worker_from_stdin();
  if (mode == Mode::ClaudeNightWorker) return claude_dispatch::worker::run_night_worker_from_stdin();
  if (mode == Mode::NightCoordinatorWorker) return night_coordinator::run_worker_from_stdin();
  const WorkerTexts texts = texts_for(mode);
  auto input = read_stdin_capped(texts.cap);
  std::string message;
  if (!input) {
    message = input.error() == StdinError::TooLong ? texts.too_long : texts.unreadable;
  } else {
    // The night subsystems answer here once they exist.
    message = texts.not_built;
  }
  write_reply_line(error_reply_line(mode, message));
}

}  // namespace keldane::app
