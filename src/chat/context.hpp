#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator_chat/tools.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"

namespace keldane::chat {

// Where the chat finds its tools, which clock it reads and how long it waits. The application
// takes it from its own environment; tests point it at fake programs, a manual clock, fake control
// tools and short waits.
struct ChatContext {
  // When unknown, no executable is found at all.
  std::optional<std::filesystem::path> home;
  // The fixed install folders, tried before the search path.
  std::vector<std::string> program_dirs;
  std::optional<std::string> search_path;  // a PATH value; only its absolute entries are searched
  const platform::Clock* clock = &platform::system_clock();
  // Empty until the caller that runs a turn hands in its own.
  ToolSources tools;

  // Each wait for one app-server response.
  platform::Duration response_limit = std::chrono::seconds(30);
  // A turn's streaming phase, from its start to its final event.
  platform::Duration turn_limit = std::chrono::seconds(150);
  // `claude auth status`.
  platform::Duration status_limit = std::chrono::seconds(12);
  // A browser sign-in that has not finished by then is ended.
  std::chrono::seconds login_limit = std::chrono::seconds(600);

  // HOME and PATH of this process read afresh and the real clock, with no control tools; the
  // fixed folders are ~/.local/bin, /usr/local/bin and /usr/bin.
  static ChatContext from_environment();
};

// The first regular file (links followed) named `name` in the fixed folders, then in the absolute
// entries of the search path.
std::optional<std::string> find_executable(std::string_view name, const ChatContext& context);

// The Codex command line that carries the app-server.
std::optional<std::string> codex_binary(const ChatContext& context);

}  // namespace keldane::chat
