#include "claude_dispatch/fork_command.hpp"

#include "model/json/json.hpp"
#include "platform/own_executable.hpp"
#include "route_facts/local_facts.hpp"

namespace keldane::claude_dispatch::worker {

namespace {

constexpr std::string_view kTools = "Bash,Edit,Read,Write,Glob,Grep";

}  // namespace

std::string settings_text(const std::filesystem::path& workspace) {
  const std::string root = dispatch::path_text(workspace);
  json::SortedValue settings = {
      {"permissions",
       {{"allow", {"Read", "Edit", "Write", "Glob", "Grep", "Bash"}},
        {"defaultMode", "dontAsk"},
        {"deny",
         {"WebFetch",          "WebSearch",         "mcp__*",
          "Agent",             "Read(./.env)",      "Read(./.env.*)",
          "Read(./**/.env)",   "Read(./**/.env.*)", "Read(~/.ssh/**)",
          "Read(~/.aws/**)",   "Read(~/.config/gh/**)", "Bash(rm *)",
          "Bash(git reset *)", "Bash(git clean *)", "Bash(git checkout *)",
          "Bash(git restore *)", "Bash(git commit *)", "Bash(git rebase *)",
          "Bash(git merge *)", "Bash(git push *)",  "Bash(git credential *)",
          "Bash(gh *)",        "Bash(curl *)",      "Bash(wget *)",
          "Bash(open *)",      "Bash(security *)",  "Bash(printenv *)",
          "Bash(env)",         "Bash(env *)"}}}},
      {"sandbox",
       {{"allowUnsandboxedCommands", false},
        {"autoAllowBashIfSandboxed", true},
        {"enabled", true},
        {"failIfUnavailable", true},
        {"filesystem",
         {{"allowRead",
           {root, "~/.cargo/bin", "~/.cargo/registry", "~/.cargo/git", "~/.rustup/toolchains",
            "~/.rustup/settings.toml"}},
          // Sandboxed commands write only in the working folder, the tool's temporary folder and
          // allowWrite; the home is an empty scratch view but for allowRead. A denyWrite of the
          // home would win over allowWrite and close a workspace under it.
          {"allowWrite", {root}},
          {"denyRead", {"~/"}}}},
        {"network", {{"allowedDomains", json::SortedValue::array()}}}}},
  };
  json::Writer writer(json::Layout::compact);
  json::write_value(writer, settings);
  return writer.take();
}

std::vector<std::string> claude_arguments(std::string_view source_session_id, const std::filesystem::path& workspace,
                                          std::uint32_t max_turns) {
  return {"--safe-mode",
          "--no-chrome",
          "--strict-mcp-config",
          "--mcp-config",
          R"({"mcpServers":{}})",
          "--permission-mode",
          "dontAsk",
          "--settings",
          settings_text(workspace),
          "--tools",
          std::string(kTools),
          "--allowedTools",
          std::string(kTools),
          "--max-turns",
          std::to_string(max_turns),
          "--output-format",
          "json",
          "--resume=" + std::string(source_session_id),
          "--fork-session",
          "-p"};
}

model::DispatchCommandPreview command_preview() {
  const auto self = platform::own_executable();
  return {"start_claude_night_worker", self ? dispatch::path_text(*self) : "Keldane", {"--claude-night-worker"}, false,
          "GUI와 분리된 Claude 야간 작업자 시작"};
}

}  // namespace keldane::claude_dispatch::worker
