// Peak memory of load_snapshot, load_workspace_overview and generate_overnight_plan, run through
// keldane-invoke as the window runs them, on homes that each hold one value of a tool's store shaped
// to cost far more than its bytes: millions of small items in one transcript line, one Cursor header,
// one Grok summary or one OpenClaw registry entry. Memory must follow what is kept, not the shape.
//
//   keldane_shaped_values_bench [--invoke PATH] [--only NAME] [--root DIR]
//
// --invoke measures another build's keldane-invoke on the same homes (the one before a change, say).
// --only runs one home by name ("baseline" is always run too). --root keeps the homes in DIR. Not a
// test: ctest never runs it.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "heavy_home/child_run.hpp"
#include "model/board.hpp"
#include "model/json/json.hpp"
#include "model/session.hpp"
#include "platform/time_text.hpp"

namespace keldane::shaped_values {
namespace {

namespace fs = std::filesystem;
using heavy_home::ChildRun;

constexpr int kChildLimitSeconds = 600;
constexpr double kGoalMib = 200.0;
// The longest transcript line the excerpt reader reads.
constexpr std::size_t kLineCap = 16u << 20;
constexpr std::string_view kProject = "shaped-project";

// One home: what it holds beside an ordinary Claude session and an ordinary Cursor header.
struct Home {
  std::string name;
  std::string holds;
  std::function<void(const fs::path& home, const fs::path& project)> write_heavy;
};

std::string iso_minutes_ago(int minutes) {
  return platform::format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                      std::chrono::system_clock::now() - std::chrono::minutes(minutes)),
                                  platform::UtcMark::LetterZ);
}

void write_file(const fs::path& file, std::string_view content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

// `head` + "0,0,...,0" + `tail`, exactly `bytes` long (give or take one).
std::string zeros_between(std::string_view head, std::string_view tail, std::size_t bytes) {
  std::string text(head);
  text.reserve(bytes + 2);
  text += '0';
  while (text.size() + 2 + tail.size() <= bytes) text += ",0";
  text += tail;
  return text;
}

std::string dashed(const fs::path& folder) {
  std::string text = folder.string();
  for (char& c : text) {
    if (c == '/' || c == '.') c = '-';
  }
  return text;
}

fs::path claude_transcript(const fs::path& home, const fs::path& project) {
  return home / ".claude/projects" / dashed(project) / "5e1b7a52-7f3c-4d7e-9d5a-2c9f0b6a1e11.jsonl";
}

std::string claude_line(std::string_view type, const fs::path& project, std::string_view content) {
  return R"({"type":")" + std::string(type) + R"(","cwd":")" + project.string() +
         R"(","sessionId":"5e1b7a52-7f3c-4d7e-9d5a-2c9f0b6a1e11","timestamp":")" + iso_minutes_ago(5) +
         R"(","message":{"role":")" + std::string(type) + R"(","content":)" + std::string(content) + "}}\n";
}

// A Claude session of the last hour, with `middle` (whole lines) between its question and answer.
void write_claude(const fs::path& home, const fs::path& project, std::string_view middle) {
  std::string text = claude_line("user", project, R"("first question here")");
  text += middle;
  text += claude_line("assistant", project, R"([{"type":"text","text":"final answer here"}])");
  write_file(claude_transcript(home, project), text);
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

void write_cursor(const fs::path& home, std::string_view headers) {
  const fs::path file = home / ".config/Cursor/User/globalStorage/state.vscdb";
  fs::create_directories(file.parent_path());
  fs::remove(file);
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) std::abort();
  exec(db, "CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO ItemTable VALUES ('composer.composerHeaders', ?1)", -1, &insert, nullptr);
  sqlite3_bind_text(insert, 1, headers.data(), static_cast<int>(headers.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

std::string ordinary_header() {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  return R"({"composerId":"ordinary","name":"Ordinary composer","lastUpdatedAt":)" + std::to_string(now) + "}";
}

void write_ordinary(const fs::path& home, const fs::path& project) {
  write_claude(home, project, "");
  write_cursor(home, R"({"allComposers":[)" + ordinary_header() + "]}");
}

std::vector<Home> homes() {
  const std::size_t line = kLineCap - 64;
  return {
      {"baseline", "nothing heavy", [](const fs::path&, const fs::path&) {}},
      {"claude-16mib-line", "a Claude line of 16 MiB: content of 8 million small items",
       [line](const fs::path& home, const fs::path& project) {
         write_claude(home, project,
                      zeros_between(R"({"type":"user","message":{"role":"user","content":[)", "]}}\n", line + 1));
       }},
      {"claude-4mib-line", "a Claude line of 4 MiB: content of 2 million small items",
       [](const fs::path& home, const fs::path& project) {
         write_claude(home, project,
                      zeros_between(R"({"type":"user","message":{"role":"user","content":[)", "]}}\n", 4u << 20));
       }},
      {"cursor-header-array", "a Cursor header holding a 16 MiB array",
       [](const fs::path& home, const fs::path&) {
         write_cursor(home, zeros_between(R"({"allComposers":[)" + ordinary_header() +
                                              R"(,{"composerId":"large","x":[)",
                                          "]}]}", 16u << 20));
       }},
      {"cursor-array-element", "a 16 MiB array as an element of the Cursor composer list",
       [](const fs::path& home, const fs::path&) {
         write_cursor(home, zeros_between(R"({"allComposers":[)" + ordinary_header() + ",[", "]]}", 16u << 20));
       }},
      {"cursor-list-form", "the Cursor list form with 8 million small elements",
       [](const fs::path& home, const fs::path&) {
         write_cursor(home, zeros_between("[[" + ordinary_header() + ",", "]]", 16u << 20));
       }},
      {"grok-summary", "a Grok summary.json of 16 MiB: a member of 8 million small items",
       [](const fs::path& home, const fs::path&) {
         write_file(home / ".grok/sessions/large/summary.json",
                    zeros_between(R"({"generated_title":"large","other":[)", "]}", (16u << 20) - 1));
       }},
      {"openclaw-entry", "an OpenClaw registry entry with a 16 MiB snapshot of small items",
       [](const fs::path& home, const fs::path&) {
         write_file(home / ".openclaw/agents/main/sessions/sessions.json",
                    zeros_between(R"({"main":{"sessionId":"large","skillsSnapshot":[)", "]}}", 16u << 20));
       }},
  };
}

std::vector<std::string> environment(const fs::path& home) {
  return {"HOME=" + home.string(),
          "XDG_DATA_HOME=" + (home / ".local/share").string(),
          "XDG_CONFIG_HOME=" + (home / ".config").string(),
          "XDG_CACHE_HOME=" + (home / ".cache").string(),
          "XDG_STATE_HOME=" + (home / ".local/state").string(),
          "PATH=/usr/local/bin:/usr/bin:/bin",
          "LANG=C.UTF-8"};
}

struct Command {
  std::string name;
  std::string args;
};

const std::vector<Command> kCommands = {
    {"load_snapshot", "{}"},
    {"load_workspace_overview", "{}"},
    {"generate_overnight_plan", R"({"sleepHours":8})"},
};

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the answers hold, so that a low peak is not bought by reading nothing.
int print_answers(const fs::path& out) {
  auto snapshot = json::read_text<model::Snapshot>(read_text(out / "load_snapshot.out"));
  auto overview = json::read_text<model::WorkspaceOverview>(read_text(out / "load_workspace_overview.out"));
  if (!snapshot || !overview) {
    std::printf("      unreadable answer\n");
    return 1;
  }
  std::string sessions;
  for (const auto& provider : snapshot->providers) {
    if (provider.session_count == 0 && !provider.message) continue;
    sessions += " " + std::string(model::tag(provider.provider)) + "=" + std::to_string(provider.session_count);
  }
  std::string excerpts;
  for (const auto& project : overview->context_index.projects) {
    for (const auto& excerpt : project.excerpts) excerpts += " \"" + excerpt.text + "\"";
  }
  std::printf("      sessions:%s; excerpts:%s\n", sessions.c_str(), excerpts.c_str());
  return 0;
}

struct Options {
  std::string invoke = KELDANE_INVOKE_PATH;
  std::optional<std::string> only;
  std::optional<fs::path> root;
};

int run(const Options& options) {
  fs::path root;
  if (options.root) {
    root = *options.root;
    fs::create_directories(root);
  } else {
    std::string pattern = (fs::temp_directory_path() / "keldane-shaped-values-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    root = pattern;
  }
  std::printf("keldane-invoke: %s\nhomes in: %s\n", options.invoke.c_str(), root.c_str());
  std::printf("peak RSS = the child's max RSS from wait4 (MiB); goal: every command under %.0f MiB\n\n", kGoalMib);
  std::printf("%-22s %14s %14s %14s\n", "home", "load_snapshot", "overview", "plan (8 h)");
  bool all_met = true;
  for (const Home& home_case : homes()) {
    if (options.only && home_case.name != *options.only && home_case.name != "baseline") continue;
    const fs::path home = root / home_case.name / "home";
    const fs::path project = root / home_case.name / std::string(kProject);
    const fs::path out = root / home_case.name / "out";
    fs::remove_all(root / home_case.name);
    fs::create_directories(project);
    fs::create_directories(out);
    // Written in a child, so that this process stays small: the kernel counts its peak for every
    // child it starts.
    const bool written = heavy_home::in_forked_child([&] {
      write_ordinary(home, project);
      home_case.write_heavy(home, project);
      return 0;
    });
    if (!written) {
      std::fprintf(stderr, "writing %s failed\n", home_case.name.c_str());
      return 1;
    }
    std::printf("%-22s", home_case.name.c_str());
    for (const Command& command : kCommands) {
      const ChildRun child =
          heavy_home::run_child({options.invoke, command.name, command.args}, environment(home),
                                out / (command.name + ".out"), out / (command.name + ".err"), kChildLimitSeconds);
      const double mib = double(child.max_rss_kib) / 1024.0;
      const bool met = child.exit_code == 0 && mib < kGoalMib;
      all_met = all_met && met;
      char cell[40];
      std::snprintf(cell, sizeof cell, "%.1f%s", mib, child.exit_code != 0 ? " FAILED" : met ? "" : " OVER");
      std::printf(" %14s", cell);
      std::fflush(stdout);
    }
    std::printf("\n      %s\n", home_case.holds.c_str());
    heavy_home::in_forked_child([&] { return print_answers(out); });
  }
  std::printf("\n%s\n", all_met ? "goal met on every home" : "goal MISSED on some home");
  if (!options.root) fs::remove_all(root);
  return 0;
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: keldane_shaped_values_bench [--invoke PATH] [--only NAME] [--root DIR]\n");
  std::exit(2);
}

}  // namespace
}  // namespace keldane::shaped_values

int main(int argc, char** argv) {
  using namespace keldane::shaped_values;
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (flag == "--invoke") {
      options.invoke = value();
    } else if (flag == "--only") {
      options.only = value();
    } else if (flag == "--root") {
      options.root = fs::absolute(value());
    } else {
      usage();
    }
  }
  return run(options);
}
