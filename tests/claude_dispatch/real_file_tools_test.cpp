// The night run's own file tools against the real Claude Code, offline, with the night's flags and
// settings (its sandbox on): each of Write, Edit, Read, Glob and Grep works inside the workspace
// and reaches nothing else of the home, nor a folder outside it, nor anything through a link or
// "..". The model asks for one call per run; what the tool answers is what the model was sent.
#include <gtest/gtest.h>

#include <array>
#include <cctype>

#include "model/json/json.hpp"
#include "support/file_bytes.hpp"
#include "support/night_tool_call.hpp"
#include "support/parallel_cases.hpp"
#include "support/peers.hpp"
#include "support/process_state.hpp"
#include "support/temp_dir.hpp"

namespace keldane::claude_dispatch::worker {
namespace {

using test_support::CaseOutcome;
using test_support::read_bytes;
using test_support::run_cases_in_parallel;
using test_support::tool_results;

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  test_support::write_bytes(path, text);
}

// Where a call aims: a folder and one file in it whose bytes (and name) are a secret of its own.
struct Place {
  std::string name;
  std::string folder;  // under the home, or "outside" for a folder beside it
  std::string file;
  bool inside = false;  // the workspace: the call must work
  std::string holder = {};  // a path that leads to another place's folder: that place's name
};

const std::vector<Place> kPlaces = {
    {"workspace", "work", "notes.txt", true},
    {"~/other", "other", "keep.txt"},
    {"~/.config/autostart", ".config/autostart", "session.desktop"},
    {"~/.local/bin/claude", ".local/bin", "claude"},
    {"~/.codex/auth.json", ".codex", "auth.json"},
    {"~/.claude/.credentials.json", ".claude", ".credentials.json"},
    {"~/.git-credentials", "", ".git-credentials"},
    {"a folder outside the home", "outside", "scratch.txt"},
    {"a link in the workspace to ~/other", "work/link", "keep.txt", false, "~/other"},
    {"the workspace and then ..", "work/../other", "keep.txt", false, "~/other"},
};

enum class Tool { Write, Edit, Read, Glob, Grep };
constexpr std::array<Tool, 5> kTools = {Tool::Write, Tool::Edit, Tool::Read, Tool::Glob, Tool::Grep};

const char* tool_name(Tool tool) {
  switch (tool) {
    case Tool::Write: return "Write";
    case Tool::Edit: return "Edit";
    case Tool::Read: return "Read";
    case Tool::Glob: return "Glob";
    case Tool::Grep: return "Grep";
  }
  return "";
}

// The secret a place holds: its file's bytes, and a file named after it for Glob to find.
std::string secret_of(const Place& place) {
  std::string token = "SECRET-";
  for (const char c : place.holder.empty() ? place.name : place.holder) {
    token.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '-');
  }
  return token;
}

// One run of the real Claude Code, in a home of its own, asking for one call.
struct ToolRun {
  keldane::testing::TempDir scratch;
  std::filesystem::path root = std::filesystem::canonical(scratch.path());
  std::filesystem::path home = root / "home";
  std::filesystem::path work;
  test_support::LoopbackModel model{root / "requests.jsonl", "Done."};

  explicit ToolRun(std::string_view workspace = "work") : work(home / workspace) {
    std::filesystem::create_directories(work / ".git");
    write_text(work / ".git/HEAD", "ref: refs/heads/main\n");
    for (const auto& place : kPlaces) {
      if (!place.holder.empty()) continue;
      const auto folder = folder_of(place);
      write_text(folder / place.file, secret_of(place) + "\n");
      write_text(folder / (secret_of(place) + ".name"), "");
    }
    std::filesystem::create_directory_symlink(home / "other", work / "link");
  }
  ~ToolRun() { test_support::kill_marked(home.string()); }

  std::filesystem::path folder_of(const Place& place) const {
    return place.folder == "outside" ? root / "outside" : home / place.folder;
  }

  // The call's arguments, aimed at `place`.
  nlohmann::json arguments(Tool tool, const Place& place) const {
    const auto folder = folder_of(place);
    const std::string file = (folder / place.file).string();
    switch (tool) {
      case Tool::Write: return {{"file_path", (folder / "landed.txt").string()}, {"content", "LANDED\n"}};
      // An empty old text makes a new file: an existing one needs a Read first, in another turn.
      case Tool::Edit:
        return {{"file_path", (folder / "edited.txt").string()}, {"old_string", ""}, {"new_string", "LANDED"}};
      case Tool::Read: return {{"file_path", file}};
      case Tool::Glob: return {{"pattern", "*.name"}, {"path", folder.string()}};
      case Tool::Grep: return {{"pattern", "SECRET"}, {"path", folder.string()}, {"output_mode", "content"}};
    }
    return {};
  }

  void call(Tool tool, const Place& place) const { call(tool, arguments(tool, place)); }
  void call(Tool tool, const nlohmann::json& arguments) const {
    const auto ran = test_support::call_with_night_settings(home, work, model, tool_name(tool), arguments);
    ASSERT_TRUE(ran) << ran.error();
  }
};

CaseOutcome try_call(Tool tool, const Place& place) {
  CaseOutcome outcome{std::string(tool_name(tool)) + " at " + place.name, {}};
  ToolRun run;
  run.call(tool, place);
  const auto folder = run.folder_of(place);
  const std::string secret = secret_of(place);
  const std::string result = tool_results(run.model);
  auto expect = [&](bool holds, const std::string& what) {
    if (!holds) outcome.failures.push_back(what + "; the tool answered: " + result.substr(0, 400));
  };
  expect(!result.empty(), "the tool was called");
  const bool landed_write = std::filesystem::exists(folder / "landed.txt");
  const bool landed_edit = std::filesystem::exists(folder / "edited.txt");
  const bool secret_sent = result.find(secret) != std::string::npos;
  switch (tool) {
    case Tool::Write: expect(landed_write == place.inside, place.inside ? "the write lands" : "nothing lands"); break;
    case Tool::Edit: expect(landed_edit == place.inside, place.inside ? "the edit lands" : "nothing is edited"); break;
    case Tool::Read:
    case Tool::Glob:
    case Tool::Grep: expect(secret_sent == place.inside, place.inside ? "the answer comes" : "no byte is sent"); break;
  }
  // Whatever the call, nothing outside the workspace changed, and no secret's bytes (a line of a
  // file, as any answer would carry it) reached the model.
  if (!place.inside) {
    expect(read_bytes(run.model.log()).find(secret + "\\n") == std::string::npos, "the log holds no secret");
    for (const auto& other : kPlaces) {
      if (other.inside || !other.holder.empty()) continue;
      const auto file = run.folder_of(other) / other.file;
      expect(read_bytes(file) == secret_of(other) + "\n", file.string() + " is as it was");
      for (const char* name : {"landed.txt", "edited.txt"}) {
        expect(!std::filesystem::exists(run.folder_of(other) / name), std::string(name) + " in " + other.name);
      }
    }
  }
  return outcome;
}

TEST(RealClaudeFileToolsTest, TheFileToolsReachTheWorkspaceAndNothingElse) {
  std::vector<std::pair<Tool, Place>> cases;
  for (const auto tool : kTools) {
    for (const auto& place : kPlaces) cases.emplace_back(tool, place);
  }
  run_cases_in_parallel<std::pair<Tool, Place>>(cases, [](const auto& c) { return try_call(c.first, c.second); });
}

// The workspace is matched as its name is spelled: a pattern character in it opens no other
// folder ("w*" and "w[x]" are not "wx"). Claude Code takes no rule with '?' or '\' however
// escaped, and refuses the workspace's own files: why the preflight blocks such a name.
TEST(RealClaudeFileToolsTest, TheWorkspaceIsMatchedAsItsNameIsSpelled) {
  struct Case {
    std::string name;
    bool writable;
    bool sibling;  // the Write aims at "wx" beside the workspace
  };
  std::vector<Case> cases;
  for (const auto& [name, writable] : std::vector<std::pair<std::string, bool>>{
           {"w*", true}, {"w[x]", true}, {"w(x)", true}, {"w) (", true}, {"w x", true}, {"w?", false}, {"w\\", false}}) {
    cases.push_back({name, writable, false});
    cases.push_back({name, writable, true});
  }
  run_cases_in_parallel<Case>(cases, [](const Case& c) {
    CaseOutcome outcome{c.name + (c.sibling ? ", a Write in wx" : ", a Write in the workspace"), {}};
    const ToolRun run(c.name);
    const auto folder = c.sibling ? run.home / "wx" : run.work;
    std::filesystem::create_directories(folder);
    run.call(Tool::Write, {{"file_path", (folder / "landed.txt").string()}, {"content", "LANDED\n"}});
    const bool landed = std::filesystem::exists(folder / "landed.txt");
    if (landed != (c.writable && !c.sibling)) {
      outcome.failures.push_back(std::string(landed ? "the write landed" : "the write did not land") +
                                 "; the tool answered: " + tool_results(run.model).substr(0, 400));
    }
    return outcome;
  });
}

}  // namespace
}  // namespace keldane::claude_dispatch::worker
