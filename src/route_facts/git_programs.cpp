#include "route_facts/git_programs.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <system_error>

#include "platform/files.hpp"
#include "route_facts/local_facts.hpp"
#include "platform/folders.hpp"
#include "route_facts/git_settings.hpp"
#include "sources/workspace_identity.hpp"

namespace keldane::route_facts {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

// Past this many words a line is not read: Git's settings hold no script of this size.
constexpr std::size_t kMaxWords = 256;
constexpr std::size_t kMaxPrograms = 1024;
// The system's own bound on links followed on one way.
constexpr std::size_t kMaxLinks = 40;
constexpr std::size_t kMaxPathFolders = 64;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), lower);
  return out;
}

// Git's own boolean words: such a value names no program.
bool is_bool_word(std::string_view value) {
  const auto word = lowered(value);
  return word.empty() || word == "true" || word == "false" || word == "yes" || word == "no" || word == "on" ||
         word == "off" || word == "1" || word == "0";
}

// How a setting's value names what Git runs.
enum class Names { Nothing, Hooks, Command, CommandOrBool, Credential, Alias };

Names names_of(std::string_view key) {
  const auto first = key.find('.');
  const auto last = key.rfind('.');
  if (first == std::string_view::npos) return Names::Nothing;
  const auto section = key.substr(0, first);
  const auto name = key.substr(last + 1);
  const bool sub = first != last;
  if (!sub) {
    if (section == "core"sv) {
      if (name == "hookspath"sv) return Names::Hooks;
      if (name == "fsmonitor"sv) return Names::CommandOrBool;
      if (name == "sshcommand"sv || name == "editor"sv || name == "pager"sv || name == "askpass"sv ||
          name == "gitproxy"sv) {
        return Names::Command;
      }
    }
    if (section == "sequence"sv && name == "editor"sv) return Names::Command;
    if (section == "diff"sv && name == "external"sv) return Names::Command;
    if (section == "gpg"sv && name == "program"sv) return Names::Command;
    if (section == "sendemail"sv && name == "sendmailcmd"sv) return Names::Command;
    if (section == "credential"sv && name == "helper"sv) return Names::Credential;
    if (section == "pager"sv) return Names::CommandOrBool;
    if (section == "alias"sv) return Names::Alias;
    return Names::Nothing;
  }
  if (section == "filter"sv && (name == "clean"sv || name == "smudge"sv || name == "process"sv)) return Names::Command;
  if (section == "diff"sv && (name == "command"sv || name == "textconv"sv)) return Names::Command;
  if (section == "merge"sv && name == "driver"sv) return Names::Command;
  if (section == "gpg"sv && (name == "program"sv || name == "defaultkeycommand"sv)) return Names::Command;
  if ((section == "difftool"sv || section == "mergetool"sv) && (name == "cmd"sv || name == "path"sv)) {
    return Names::Command;
  }
  if (section == "credential"sv && name == "helper"sv) return Names::Credential;
  // "alias.name" has no subsection; "[alias "x"] y" is not an alias Git knows.
  return Names::Nothing;
}

bool is_meta(char c) {
  return c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' || c == ')' || c == '\n';
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Words that open a compound command or a function's body: what runs inside is not one command.
bool is_keyword(std::string_view word) {
  constexpr std::string_view kKeywords[] = {"if", "then", "else", "elif", "fi", "for", "while", "until", "do",
                                            "done", "case", "esac", "in", "function", "select", "{", "}", "coproc"};
  return std::ranges::find(kKeywords, word) != std::end(kKeywords);
}

struct ShellRead {
  std::vector<std::vector<std::string>> commands;  // each simple command's words, quotes taken off
  bool unknown = false;
};

// The simple commands of `line` as the shell splits them, redirections' files left out. Anything
// whose words the shell makes only when it runs (an expansion, a substitution, a glob, a
// subshell, a function, a here-document) makes the whole line unknown.
ShellRead shell_commands(std::string_view line) {
  ShellRead read;
  std::vector<std::string> words;
  std::size_t count = 0;
  bool redirected = false;  // the next word is a redirection's file
  const auto unknown = [&read] {
    read.unknown = true;
    read.commands.clear();
    return read;
  };
  const auto end_command = [&] {
    if (!words.empty()) read.commands.push_back(std::move(words));
    words.clear();
  };
  std::size_t at = 0;
  while (at < line.size()) {
    const char c = line[at];
    if (c == ' ' || c == '\t') {
      ++at;
      continue;
    }
    if (c == '#') {
      at = line.find('\n', at);
      if (at == std::string_view::npos) break;
      continue;
    }
    if (c == '(' || c == ')') return unknown();
    if (c == '<' || c == '>') {
      if (line.substr(at).starts_with("<<")) return unknown();
      ++at;
      while (at < line.size() && (line[at] == '>' || line[at] == '&' || line[at] == '|')) ++at;
      if (at < line.size() && line[at] == '(') return unknown();
      redirected = true;
      continue;
    }
    if (is_meta(c)) {
      if (redirected) return unknown();
      end_command();
      ++at;
      continue;
    }
    std::string text;
    bool quoted = false;
    while (at < line.size()) {
      const char d = line[at];
      if (d == ' ' || d == '\t' || is_meta(d)) break;
      ++at;
      if (d == '\'') {
        const auto close = line.find('\'', at);
        if (close == std::string_view::npos) return unknown();
        text += line.substr(at, close - at);
        at = close + 1;
        quoted = true;
      } else if (d == '"') {
        while (at < line.size() && line[at] != '"') {
          if (line[at] == '$' || line[at] == '`') return unknown();
          if (line[at] == '\\' && at + 1 < line.size() &&
              std::string_view("$`\"\\\n").find(line[at + 1]) != std::string_view::npos) {
            ++at;
          }
          text += line[at++];
        }
        if (at >= line.size()) return unknown();
        ++at;
        quoted = true;
      } else if (d == '\\') {
        if (at < line.size()) text += line[at++];
        quoted = true;
      } else if (d == '$' || d == '`' || d == '*' || d == '?' || d == '[') {
        return unknown();
      } else {
        text += d;
      }
    }
    // "2>file": the number is the redirection's, not a word.
    if (!quoted && all_digits(text) && at < line.size() && (line[at] == '<' || line[at] == '>')) continue;
    if (redirected) {
      redirected = false;
      continue;
    }
    if (++count > kMaxWords) return unknown();
    if (words.empty() && !quoted && is_keyword(text)) return unknown();
    words.push_back(std::move(text));
  }
  if (redirected) return unknown();
  end_command();
  return read;
}

bool is_assignment(std::string_view word) {
  const auto equals = word.find('=');
  if (equals == std::string_view::npos || equals == 0) return false;
  return std::ranges::all_of(word.substr(0, equals), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Words that run the command after them.
bool is_wrapper(std::string_view word) {
  constexpr std::string_view kWrappers[] = {"env", "exec", "command", "nohup", "time", "nice", "builtin", "!"};
  return std::ranges::find(kWrappers, word) != std::end(kWrappers);
}

// The shell's own commands: never looked for on the PATH.
bool is_builtin(std::string_view word) {
  constexpr std::string_view kBuiltins[] = {".",    "source", "cd",    "echo",  "printf", "true", "false", ":",
                                            "test", "export", "set",   "shift", "exit",   "read", "local", "return",
                                            "unset", "wait",  "trap",  "umask", "pwd",    "type", "alias", "break"};
  return std::ranges::find(kBuiltins, word) != std::end(kBuiltins);
}

enum class Interpreter { None, Shell, Other };

Interpreter interpreter_of(std::string_view program) {
  const auto name = std::string_view(program).substr(program.rfind('/') == std::string_view::npos ? 0 : program.rfind('/') + 1);
  constexpr std::string_view kShells[] = {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "fish", ".", "source"};
  constexpr std::string_view kOthers[] = {"node", "nodejs", "perl", "ruby", "php", "lua", "deno", "bun",
                                          "tsx", "ts-node", "Rscript", "tclsh", "pwsh"};
  if (std::ranges::find(kShells, name) != std::end(kShells)) return Interpreter::Shell;
  if (name.starts_with("python") || std::ranges::find(kOthers, name) != std::end(kOthers)) return Interpreter::Other;
  return Interpreter::None;
}

// An interpreter's options that hand it code on the command line: what that code loads is not
// known before it runs.
bool hands_code(Interpreter interpreter, std::string_view option) {
  if (interpreter == Interpreter::Shell) return option == "-c";
  constexpr std::string_view kCode[] = {"-c", "-e", "-E", "-m", "-p", "-r", "-M", "--eval", "--print", "--require",
                                        "--import"};
  return std::ranges::find(kCode, option) != std::end(kCode);
}

std::optional<fs::path> resolved(std::string_view text, const fs::path& top) {
  if (text.empty()) return std::nullopt;
  if (text == "~"sv || text.starts_with("~/"sv)) {
    const auto home = platform::home_dir();
    if (!home) return std::nullopt;
    return (*home / std::string(text.substr(std::min<std::size_t>(2, text.size())))).lexically_normal();
  }
  // "~user/" is another user's home, never a night run's workspace.
  if (text.starts_with('~')) return std::nullopt;
  const fs::path path{std::string(text)};
  return (path.is_absolute() ? path : top / path).lexically_normal();
}

bool regular_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool named_by_path(std::string_view word) { return word.find('/') != std::string_view::npos || word.starts_with('~'); }

// The way to `path` as the system walks it: each link met, where it lies, and where the way ends;
// it ends where nothing stands yet, and is not known past kMaxLinks links.
struct Way {
  std::vector<fs::path> links;
  fs::path end;
  bool known = true;
};

Way way_to(const fs::path& path) {
  Way way;
  const auto relative = path.relative_path();
  std::deque<fs::path> rest(relative.begin(), relative.end());
  fs::path at = path.root_path();
  while (!rest.empty()) {
    const auto part = std::move(rest.front());
    rest.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      at = at.parent_path();
      continue;
    }
    auto next = at / part;
    struct stat info {};
    if (::lstat(next.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      at = std::move(next);
      continue;
    }
    way.links.push_back(next);
    std::error_code error;
    const auto target = fs::read_symlink(next, error);
    if (error || way.links.size() > kMaxLinks) {
      way.known = false;
      break;
    }
    if (target.is_absolute()) at = target.root_path();
    const auto ahead = target.relative_path();
    rest.insert(rest.begin(), ahead.begin(), ahead.end());
  }
  way.end = at.lexically_normal();
  return way;
}

// The folders of the PATH, relative ones taken from `top` (an empty one is `top` itself), as the
// shell Git starts there searches them.
std::vector<fs::path> path_folders_from(const fs::path& top) {
  std::vector<fs::path> folders;
  const char* value = std::getenv("PATH");
  if (!value) return folders;
  std::string_view rest(value);
  while (folders.size() < kMaxPathFolders) {
    const auto colon = rest.find(':');
    const auto entry = rest.substr(0, colon);
    const fs::path folder{std::string(entry)};
    folders.push_back(folder.is_absolute() ? folder.lexically_normal() : (top / folder).lexically_normal());
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return folders;
}

class Collector {
 public:
  explicit Collector(const fs::path& folder) : folder_(folder) {
    std::error_code error;
    real_folder_ = fs::canonical(folder, error);
    if (error) real_folder_ = folder.lexically_normal();
  }

  void block(std::string reason) {
    if (!out.blocked) out.blocked = std::move(reason);
  }

  void not_known(std::string reason) {
    if (!out.unknown) out.unknown = std::move(reason);
  }

  // The repository whose working tree is `top`, its Git folders as found.
  void repository(const fs::path& top, const fs::path& common_dir, const std::vector<fs::path>& files) {
    // A hooks folder that is a link: the user's commit runs what lies where it leads.
    const auto hooks = common_dir / "hooks";
    struct stat info {};
    if (::lstat(hooks.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      std::error_code error;
      const auto target = fs::read_symlink(hooks, error);
      if (!error) add((target.is_absolute() ? target : hooks.parent_path() / target).lexically_normal(), GitProgramKind::Hooks);
    }
    const auto path_folders = path_folders_from(top);
    for (const auto& file : files) {
      for (const auto& entry : entries_of(file)) setting(entry, top, file, path_folders);
    }
  }

  GitPrograms out;

 private:
  void setting(const ConfigEntry& entry, const fs::path& top, const fs::path& file,
               const std::vector<fs::path>& path_folders) {
    const auto value = std::string_view(entry.value);
    const auto run = [&](std::string_view line) { command(line, top, entry.key, file, path_folders); };
    switch (names_of(entry.key)) {
      case Names::Nothing: return;
      case Names::Hooks:
        // Git 2.39 runs hooks from the top of the working tree, where a relative path is read.
        if (const auto path = resolved(value, top)) add(*path, GitProgramKind::Hooks);
        return;
      case Names::CommandOrBool:
        if (is_bool_word(value)) return;
        return run(value);
      case Names::Command: return run(value);
      case Names::Alias:
        if (value.starts_with('!')) run(value.substr(1));
        return;
      case Names::Credential: {
        // "!cmd" is a shell command, a path is run as it is; a bare name is "git credential-<name>",
        // which Git looks for on the PATH too. A relative path is taken as well: holding one costs
        // the run nothing.
        if (value.starts_with('!')) return run(value.substr(1));
        const auto read = shell_commands(value);
        if (read.unknown || read.commands.empty()) return run(value);
        const auto& first = read.commands.front().front();
        if (named_by_path(first)) return run(value);
        for (const auto& folder : path_folders) add(folder / ("git-credential-" + first), GitProgramKind::Program);
        return;
      }
    }
  }

  void command(std::string_view line, const fs::path& top, std::string_view key, const fs::path& file,
               const std::vector<fs::path>& path_folders) {
    const auto holds = command_holds(line, top, path_folders);
    if (holds.unknown) {
      return not_known("Git 설정 " + std::string(key) + "의 명령은 실행하기 전에는 무엇을 실행할지 알 수 없어(셸 확장·함수·" +
                   "복합 명령) 이 작업공간에서 실행하지 않습니다: " + file.string());
    }
    for (const auto& path : holds.programs) add(path, GitProgramKind::Program);
    for (const auto& script : holds.scripts) {
      add(script, GitProgramKind::Program);
      const auto place = script.parent_path();
      if (!inside(script)) continue;
      if (place == folder_ || place == real_folder_) {
        return not_known("Git 설정 " + std::string(key) + "이 인터프리터에 넘기는 " + script.string() +
                     "이 작업공간 맨 위에 있어 함께 읽히는 폴더를 보호할 수 없습니다: " + file.string());
      }
      add(place, GitProgramKind::Program);
    }
  }

  bool inside(const fs::path& path) const {
    return dispatch::lies_under(path, folder_) || dispatch::lies_under(path, real_folder_);
  }

  // The path where Git reaches it, each link on the way to it that lies in the folder (whoever can
  // write a link can point it elsewhere), wherever the way starts, and where the way ends.
  void add(const fs::path& path, GitProgramKind kind) {
    const auto way = way_to(path);
    for (const auto& link : way.links) {
      if (inside(link)) take(link, kind);
    }
    if (!way.known) return block("Git이 실행할 경로의 링크가 너무 많이 이어져 보호할 수 없습니다: " + path.string());
    if (inside(path)) take(path, kind);
    if (way.end != path && inside(way.end)) take(way.end, kind);
  }

  void take(const fs::path& path, GitProgramKind kind) {
    if (!seen_.insert(path).second) return;
    if (out.inside.size() >= kMaxPrograms) {
      return block("Git이 실행할 프로그램이 " + std::to_string(kMaxPrograms) + "개를 넘어 모두 보호할 수 없습니다.");
    }
    out.inside.push_back({path, kind});
  }

  const std::vector<ConfigEntry>& entries_of(const fs::path& file) {
    const auto known = entries_.find(file);
    if (known != entries_.end()) return known->second;
    auto& entries = entries_[file];
    // A link the chain names on the way, a folder, a file not there yet: Git takes no setting there.
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return entries;
    auto text = platform::read_file_capped(file.string(), kMaxSettingsBytes, platform::FollowSymlinks::Yes);
    if (!text) {
      if (text.error().kind != platform::FileErrorKind::NotFound) {
        block("Git 설정 파일을 읽지 못해 Git이 실행할 프로그램을 확인하지 못했습니다: " + file.string());
      }
      return entries;
    }
    // A file Git refuses to read stops Git before it runs anything.
    if (auto read = config_entries(*text)) entries = std::move(*read);
    return entries;
  }

  fs::path folder_;
  fs::path real_folder_;
  std::set<fs::path> seen_;
  std::map<fs::path, std::vector<ConfigEntry>> entries_;
};

}  // namespace

CommandHolds command_holds(std::string_view command, const fs::path& top, const std::vector<fs::path>& path_folders) {
  CommandHolds holds;
  const auto read = shell_commands(command);
  if (read.unknown) {
    holds.unknown = true;
    return holds;
  }
  for (const auto& words : read.commands) {
    std::size_t at = 0;
    // "NAME=value cmd", "env -i NAME=value cmd", "exec cmd": the command is the word after them.
    while (at < words.size() && is_assignment(words[at])) ++at;
    while (at < words.size() && is_wrapper(words[at])) {
      ++at;
      while (at < words.size() && (words[at].starts_with('-') || is_assignment(words[at]))) ++at;
    }
    if (at >= words.size()) continue;
    const auto& program = words[at];
    if (program == "eval") {
      holds.unknown = true;
      return holds;
    }
    if (named_by_path(program)) {
      if (const auto path = resolved(program, top)) holds.programs.push_back(*path);
    } else if (!is_builtin(program)) {
      for (const auto& folder : path_folders) holds.programs.push_back(folder / program);
    }
    const auto interpreter = interpreter_of(program);
    bool script_found = interpreter == Interpreter::None;
    for (auto it = words.begin() + static_cast<std::ptrdiff_t>(at) + 1; it != words.end(); ++it) {
      if (!script_found) {
        if (it->starts_with('-')) {
          if (hands_code(interpreter, *it)) {
            holds.unknown = true;
            return holds;
          }
          continue;
        }
        script_found = true;
        if (const auto path = resolved(*it, top)) holds.scripts.push_back(*path);
        continue;
      }
      // A later word when it is a file Git's shell finds where it runs the command.
      if (it->starts_with('-')) continue;
      const auto path = resolved(*it, top);
      if (path && regular_file(*path)) holds.programs.push_back(*path);
    }
  }
  return holds;
}

GitPrograms git_programs_in(const fs::path& folder, const WorkspaceGit& layout) {
  Collector collector(folder);
  auto user = user_settings_files();
  if (!user) {
    collector.block("Git 설정 파일을 확인하지 못해 Git이 실행할 프로그램을 보호할 수 없습니다: " + user.error());
    user = std::vector<fs::path>();
  }
  std::vector<fs::path> tops = {folder};
  tops.insert(tops.end(), layout.nested_trees.begin(), layout.nested_trees.end());
  std::set<fs::path> done;
  for (const auto& top : tops) {
    const auto entry = workspace_identity::find_git_entry(top);
    if (!entry || entry->kind == workspace_identity::GitEntry::Kind::link) continue;
    // A nested tree whose entry Git passes over for one further up is no repository of its own.
    if (top != folder && entry->top != top) continue;
    if (!done.insert(entry->git_dir).second) continue;
    auto files = repository_settings_files(entry->git_dir, entry->common_dir);
    if (!files) {
      collector.block("Git 설정 파일을 확인하지 못해 Git이 실행할 프로그램을 보호할 수 없습니다: " + files.error());
      continue;
    }
    // The user's and the system's settings come first, as Git reads them.
    std::vector<fs::path> all = *user;
    all.insert(all.end(), files->begin(), files->end());
    collector.repository(entry->top, entry->common_dir, all);
  }
  return std::move(collector.out);
}

}  // namespace keldane::route_facts
