#pragma once

// A fixture home with the fake Codex and Claude Code, a chat store, a chat context pointed at them
// with fixed control tools and short waits, and a collector of the turn's events.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chat/context.hpp"
#include "chat/events.hpp"
#include "chat/fake_tools.hpp"
#include "chat/store.hpp"
#include "model/json/json.hpp"
#include "platform/process_liveness.hpp"
#include "support/fixture_home.hpp"

namespace keldane::chat::testing {

namespace fs = std::filesystem;

inline std::string python_shebang() {
  // The distribution's interpreter starts faster than a version manager's shim.
  return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "/usr/bin/env python3";
}

// Fixed control tools: an overview with one session and a plan that can be made to fail.
inline ToolSources fixed_tools() {
  ToolSources tools;
  tools.overview = [] {
    model::WorkspaceOverview overview;
    overview.snapshot.generated_at = "2026-05-01T08:30:00+00:00";
    overview.snapshot.privacy_note = "read only";
    model::Session session;
    session.id = "claude:abc";
    session.provider = model::Provider::claude;
    session.native_id = "abc";
    session.title = "Fix the parser";
    overview.snapshot.sessions.push_back(session);
    return overview;
  };
  tools.overnight_plan = [](double hours) -> Result<model::OvernightPlan> {
    if (hours < 1 || hours > 16) return fail("수면 시간은 1시간에서 16시간 사이여야 합니다.");
    model::OvernightPlan plan;
    plan.generated_at = "2026-05-01T08:30:00+00:00";
    plan.sleep_hours = hours;
    return plan;
  };
  return tools;
}

class ChatHome {
 public:
  ChatHome() {
    auto store = ChatStore::open(home_ / ".local/share/keldane/operator-chat.sqlite3");
    EXPECT_TRUE(store.has_value()) << store.error();
    if (store) store_.emplace(*store);
  }

  const fs::path& path() const { return home_.path(); }
  bool has_store() const { return store_.has_value(); }
  const ChatStore& store() const { return *store_; }

  void install_codex() const { home_.write_script(".local/bin/codex", fake_script(kFakeCodex), python_shebang()); }
  void install_claude() const { home_.write_script(".local/bin/claude", fake_script(kFakeClaude), python_shebang()); }
  // A /bin/sh stand-in for a tool, for cases that need no scenario.
  void install_shell(std::string_view name, std::string_view body) const {
    home_.write_script(".local/bin/" + std::string(name), body);
  }
  void codex_scenario(std::string_view json) const { home_.write(".local/bin/codex.scenario.json", json); }
  void claude_scenario(std::string_view json) const { home_.write(".local/bin/claude.scenario.json", json); }

  // Makes the fake report a finished account sign-in from now on.
  void write_signed_in(std::string_view tool) const { home_.write(".local/bin/" + std::string(tool) + ".signed-in", ""); }

  // A note file of a fake, or the empty text when it was never written.
  std::string note(std::string_view name) const {
    std::ifstream in(home_ / ".local/bin" / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::vector<std::string> note_lines(std::string_view name) const {
    std::vector<std::string> lines;
    std::istringstream in(note(name));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::vector<json::SortedValue> received_codex_messages() const {
    std::vector<json::SortedValue> messages;
    for (const auto& line : note_lines("codex.in")) messages.push_back(json::SortedValue::parse(line));
    return messages;
  }

  // Tools are looked for in the fixture's ~/.local/bin only.
  ChatContext context() const {
    ChatContext context;
    context.home = home_.path();
    context.program_dirs = {(home_.path() / ".local/bin").string()};
    context.search_path = std::nullopt;
    context.tools = fixed_tools();
    context.response_limit = std::chrono::seconds(20);
    context.turn_limit = std::chrono::seconds(20);
    return context;
  }

 private:
  test_support::FixtureHome home_;
  std::optional<ChatStore> store_;
};

// The chat runs its tools in this process's environment, so a test sets it for its length.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The events of one turn, kept in order.
struct EventLog {
  std::vector<model::ChatEvent> events;

  EventSink sink() {
    return [this](const model::ChatEvent& event) { events.push_back(event); };
  }
  std::vector<std::string> tags() const {
    std::vector<std::string> out;
    for (const auto& event : events) {
      out.push_back(json::SortedValue::parse(json::to_compact(event))["event"].get<std::string>());
    }
    return out;
  }
  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& event : events) {
      if (const auto* found = std::get_if<T>(&event)) out.push_back(*found);
    }
    return out;
  }
};

inline std::string command_line_of(pid_t pid) { return platform::read_process_file(pid, "cmdline").value_or(""); }

// Children of this test process that are still there, zombies included; the test's own loopback
// model server is not counted.
inline std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> children;
  const auto self = ::getpid();
  for (const int pid : platform::listed_processes()) {
    const auto stat = platform::read_process_stat(pid);
    if (!stat || stat->parent != self || command_line_of(pid).find("model_server.py") != std::string::npos) continue;
    children.push_back(pid);
  }
  return children;
}

// Reaping may finish on a background thread a moment after the answer.
inline bool no_children_left() {
  for (int i = 0; i < 300; ++i) {
    if (children_of_this_process().empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Processes whose command line names something inside `folder` (our fakes and their children).
inline std::vector<pid_t> processes_started_from(const fs::path& folder) {
  std::vector<pid_t> found;
  const auto needle = folder.string();
  for (const int pid : platform::listed_processes()) {
    if (command_line_of(pid).find(needle) != std::string::npos) found.push_back(pid);
  }
  return found;
}

// A process that is gone, or a zombie that is not ours to reap.
inline bool process_gone(pid_t pid) {
  for (int i = 0; i < 300; ++i) {
    if (::kill(pid, 0) != 0) return true;
    const auto stat = platform::read_process_stat(pid);
    if (stat && stat->state == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace keldane::chat::testing
