#include "claude_dispatch/fork_command.hpp"

#include <array>

#include "model/json/json.hpp"
#include "platform/own_executable.hpp"
#include "route_facts/local_facts.hpp"

namespace keldane::claude_dispatch::worker {

namespace {

constexpr std::string_view kTools = "Bash,Edit,Read,Write,Glob,Grep";

// The home folders a night run's commands may read besides the workspace (the Rust toolchain).
constexpr std::array<std::string_view, 5> kReadPaths = {"~/.cargo/bin", "~/.cargo/registry", "~/.cargo/git",
                                                        "~/.rustup/toolchains", "~/.rustup/settings.toml"};

// A folder as Claude Code's path rules name it: "//" starts an absolute path ("/" alone is relative
// to the settings file), and the rest is a gitignore pattern, so its pattern characters and the
// rule's own parentheses are escaped. Claude Code takes no path with '?' or '\' however escaped,
// so the preflight blocks such a workspace.
std::string rule_path(std::string_view folder) {
  std::string rule = "/";
  for (const char c : folder) {
    if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ']' || c == '(' || c == ')') rule.push_back('\\');
    rule.push_back(c);
  }
  return rule;
}

// The file tools are held to the policy as the commands are. Edit rules cover Write, and Read
// rules cover Glob and Grep; a path through a link or ".." is matched where it leads. Nothing
// else is allowed, so dontAsk refuses the rest.
json::SortedValue allowed_tools(const std::string& root) {
  const std::string workspace = rule_path(root) + "/**";
  auto allow = json::SortedValue::array();
  for (std::string rule : {std::string("Bash"), "Edit(" + workspace + ")", "Read(" + workspace + ")"}) {
    allow.push_back(std::move(rule));
  }
  for (const auto path : kReadPaths) {
    const bool file = path.ends_with(".toml");
    allow.push_back("Read(" + std::string(path) + (file ? "" : "/**") + ")");
  }
  return allow;
}

// The deny list names commands by their leading words, and another spelling gets past it: what
// holds whatever the spelling is the sandbox's denyWrite of the Git folders, and their Edit rules
// here for the file tools. An Edit rule of a path covers what lies under it.
json::SortedValue denied_tools(const std::vector<std::string>& git) {
  json::SortedValue deny = {"WebFetch",          "WebSearch",         "mcp__*",
                            "Agent",             "Read(./.env)",      "Read(./.env.*)",
                            "Read(./**/.env)",   "Read(./**/.env.*)", "Read(~/.ssh/**)",
                            "Read(~/.aws/**)",   "Read(~/.config/gh/**)", "Bash(rm *)",
                            "Bash(git reset *)", "Bash(git clean *)", "Bash(git checkout *)",
                            "Bash(git restore *)", "Bash(git commit *)", "Bash(git rebase *)",
                            "Bash(git merge *)", "Bash(git push *)",  "Bash(git credential *)",
                            "Bash(gh *)",        "Bash(curl *)",      "Bash(wget *)",
                            "Bash(open *)",      "Bash(security *)",  "Bash(printenv *)",
                            "Bash(env)",         "Bash(env *)"};
  for (const auto& path : git) deny.push_back("Edit(" + rule_path(path) + ")");
  return deny;
}

}  // namespace

std::string settings_text(const std::filesystem::path& workspace, const RunHolds& holds) {
  const std::string root = dispatch::path_text(workspace);
  std::vector<std::string> git;
  for (const auto& held : holds.held) git.push_back(dispatch::path_text(held.path));
  json::SortedValue settings = {
      {"permissions", {{"allow", allowed_tools(root)}, {"defaultMode", "dontAsk"}, {"deny", denied_tools(git)}}},
      {"sandbox",
       {{"allowUnsandboxedCommands", false},
        {"autoAllowBashIfSandboxed", true},
        {"enabled", true},
        {"failIfUnavailable", true},
        {"filesystem",
         {{"allowRead",
           [&] {
             auto reads = json::SortedValue::array();
             reads.push_back(root);
             for (const auto path : kReadPaths) reads.push_back(std::string(path));
             // A Git folder elsewhere in the home is hidden with it; Git then finds no repository.
             for (const auto& path : holds.outside_reads) reads.push_back(dispatch::path_text(path));
             return reads;
           }()},
          // Sandboxed commands write only in the working folder, the tool's temporary folder and
          // allowWrite; the home is an empty scratch view but for allowRead. A denyWrite wins over
          // allowWrite: of the home it would close a workspace under it, of the Git folders it keeps
          // them read-only, as Claude Code would otherwise open a linked worktree's for writing.
          {"allowWrite", {root}},
          {"denyRead", {"~/"}},
          {"denyWrite", git}}},
        {"network", {{"allowedDomains", json::SortedValue::array()}}}}},
  };
  json::Writer writer(json::Layout::compact);
  json::write_value(writer, settings);
  return writer.take();
}

std::vector<std::string> claude_arguments(std::string_view source_session_id, const std::filesystem::path& workspace,
                                          std::uint32_t max_turns) {
  return claude_arguments(source_session_id, workspace, max_turns, route_facts::run_holds(workspace));
}

std::vector<std::string> claude_arguments(std::string_view source_session_id, const std::filesystem::path& workspace,
                                          std::uint32_t max_turns, const RunHolds& holds) {
  return {"--safe-mode",
          "--no-chrome",
          "--strict-mcp-config",
          "--mcp-config",
          R"({"mcpServers":{}})",
          "--permission-mode",
          "dontAsk",
          "--settings",
          settings_text(workspace, holds),
          "--tools",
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
