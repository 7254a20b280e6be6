#pragma once

// Header-only: the real Codex and Claude Code, run offline against a loopback model server.
// The set-up script installs both from tests/peers/package-lock.json; a test that needs them
// fails (never skips) when they are missing.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"

namespace keldane::test_support {

inline std::filesystem::path peers_dir() { return std::filesystem::path(KELDANE_SOURCE_DIR) / "tests/peers"; }

// The installed executables; the test fails at once when one is missing.
inline std::filesystem::path peer_codex() {
  auto path = peers_dir() / "node_modules/.bin/codex";
  EXPECT_TRUE(std::filesystem::exists(path)) << path << " is missing: run scripts/setup.sh";
  return path;
}

inline std::filesystem::path peer_claude() {
  auto path = peers_dir() / "node_modules/.bin/claude";
  EXPECT_TRUE(std::filesystem::exists(path)) << path << " is missing: run scripts/setup.sh";
  return path;
}

// The model server, listening on 127.0.0.1 until destroyed. Every request it gets is logged.
// A user message holding "KELDANE_TOOL_CALL <tool> <json-arguments>" makes it answer once with
// that tool call (when the request offers the tool); otherwise it answers `reply` in a few deltas.
class LoopbackModel {
 public:
  explicit LoopbackModel(std::filesystem::path log, std::string reply = "Loopback answer for the test.")
      : log_(std::move(log)) {
    platform::ProcessSpec spec;
    spec.program = "/usr/bin/python3";
    spec.args = {(peers_dir() / "model_server.py").string(), "--log", log_.string(), "--reply", reply};
    spec.stdout_mode = platform::OutputMode::Lines;
    auto child = platform::spawn(spec);
    if (!child) {
      ADD_FAILURE() << "model server did not start: " << child.error();
      return;
    }
    child_.emplace(std::move(*child));
    // Python starts slowly on a loaded machine; the product never waits on this server.
    auto first = child_->poll_line(std::chrono::seconds(60));
    if (first.status != platform::PollStatus::Line || first.line.rfind("PORT ", 0) != 0) {
      ADD_FAILURE() << "model server gave no port: " << first.line;
      return;
    }
    port_ = std::stoi(first.line.substr(5));
  }

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& log() const { return log_; }

  // Every request so far, oldest first: {"method", "path", "body"}.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    return out;
  }

 private:
  std::filesystem::path log_;
  std::optional<platform::ChildProcess> child_;
  int port_ = 0;
};

// A scratch CODEX_HOME whose config sends every model call to the loopback server.
// The provider's key variable is LOOPBACK_KEY (any text will do).
inline void write_codex_config(const std::filesystem::path& codex_home, const LoopbackModel& model) {
  std::filesystem::create_directories(codex_home);
  std::ofstream out(codex_home / "config.toml");
  out << "model = \"loopback-model\"\n"
         "model_provider = \"mock\"\n"
         "approval_policy = \"never\"\n\n"
         "[model_providers.mock]\n"
         "name = \"mock\"\n"
         "base_url = \""
      << model.base_url()
      << "/v1\"\n"
         "wire_api = \"responses\"\n"
         "env_key = \"LOOPBACK_KEY\"\n"
         "request_max_retries = 0\n"
         "stream_max_retries = 0\n\n"
         "[analytics]\n"
         "enabled = false\n";
}

// The environment for a real Codex run in a scratch home.
inline std::vector<std::pair<std::string, std::string>> codex_env(const std::filesystem::path& home,
                                                                  const std::filesystem::path& codex_home) {
  std::filesystem::create_directories(home / "tmp");
  return {{"HOME", home.string()},
          {"CODEX_HOME", codex_home.string()},
          {"TMPDIR", (home / "tmp").string()},
          {"LOOPBACK_KEY", "loopback"}};
}

// The environment for a real Claude Code run in a scratch home: signed in by API key, which is
// not the Claude-account sign-in the application asks for (a fake status answers that).
inline std::vector<std::pair<std::string, std::string>> claude_env(const std::filesystem::path& home,
                                                                   const LoopbackModel& model) {
  std::filesystem::create_directories(home / "tmp");
  return {{"HOME", home.string()},
          {"TMPDIR", (home / "tmp").string()},
          {"ANTHROPIC_BASE_URL", model.base_url()},
          {"ANTHROPIC_API_KEY", "loopback"},
          {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
          {"DISABLE_TELEMETRY", "1"},
          {"DISABLE_AUTOUPDATER", "1"},
          {"DISABLE_ERROR_REPORTING", "1"}};
}

}  // namespace keldane::test_support
