#include "route_facts/git_programs.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "route_facts/git_settings.hpp"
#include "sources/workspace_identity.hpp"

namespace keldane::route_facts {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

// A command line's first words are enough: what it runs is named at its head.
constexpr std::size_t kMaxWords = 16;
constexpr std::size_t kMaxPrograms = 1024;

bool under(const fs::path& path, const fs::path& folder) {
  auto [folder_end, path_end] = std::ranges::mismatch(folder, path);
  return folder_end == folder.end();
}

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

struct Word {
  std::string text;
  bool expands = false;  // holds an unquoted or double-quoted "$" or "`": not known before it runs
};

// The shell's first words of `command`, quotes and escapes taken off, up to the first operator.
std::vector<Word> shell_words(std::string_view command) {
  std::vector<Word> words;
  std::size_t at = 0;
  while (words.size() < kMaxWords) {
    while (at < command.size() && (command[at] == ' ' || command[at] == '\t')) ++at;
    if (at >= command.size() || is_meta(command[at]) || command[at] == '#') break;
    Word word;
    while (at < command.size()) {
      const char c = command[at];
      if (c == ' ' || c == '\t' || is_meta(c)) break;
      ++at;
      if (c == '\'') {
        const auto end = command.find('\'', at);
        if (end == std::string_view::npos) return words;
        word.text += command.substr(at, end - at);
        at = end + 1;
      } else if (c == '"') {
        while (at < command.size() && command[at] != '"') {
          if (command[at] == '$' || command[at] == '`') word.expands = true;
          if (command[at] == '\\' && at + 1 < command.size() && std::string_view("$`\"\\").find(command[at + 1]) != std::string_view::npos) {
            ++at;
          }
          word.text += command[at++];
        }
        if (at >= command.size()) return words;
        ++at;
      } else if (c == '\\') {
        if (at < command.size()) word.text += command[at++];
      } else {
        if (c == '$' || c == '`') word.expands = true;
        word.text += c;
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

bool is_assignment(const Word& word) {
  const auto equals = word.text.find('=');
  if (equals == std::string::npos || equals == 0) return false;
  return std::ranges::all_of(word.text.substr(0, equals), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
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
    for (const auto& file : files) {
      for (const auto& entry : entries_of(file)) setting(entry, top);
    }
  }

  GitPrograms out;

 private:
  void setting(const ConfigEntry& entry, const fs::path& top) {
    const auto value = std::string_view(entry.value);
    switch (names_of(entry.key)) {
      case Names::Nothing: return;
      case Names::Hooks:
        // Git 2.39 runs hooks from the top of the working tree, where a relative path is read.
        if (const auto path = resolved(value, top)) add(*path, GitProgramKind::Hooks);
        return;
      case Names::CommandOrBool:
        if (is_bool_word(value)) return;
        return command(value, top);
      case Names::Command: return command(value, top);
      case Names::Alias:
        if (value.starts_with('!')) command(value.substr(1), top);
        return;
      case Names::Credential:
        // "!cmd" is a shell command, a path is run as it is; a bare name is "git credential-<name>",
        // found on the PATH. A relative path is taken as well: holding one costs the run nothing.
        if (value.starts_with('!')) return command(value.substr(1), top);
        if (const auto words = shell_words(value); !words.empty() && words.front().text.find('/') != std::string::npos) {
          return command(value, top);
        }
        return;
    }
  }

  void command(std::string_view line, const fs::path& top) {
    for (const auto& path : command_paths(line, top)) add(path, GitProgramKind::Program);
  }

  // The path where Git reaches it, and, where links lie on its way inside the folder, each link
  // and where it leads: whoever can write a link can point it elsewhere.
  void add(const fs::path& path, GitProgramKind kind) {
    if (under(path, folder_) || under(path, real_folder_)) {
      fs::path at = path.root_path();
      for (const auto& part : path.relative_path()) {
        at /= part;
        struct stat info {};
        if (::lstat(at.c_str(), &info) != 0) break;
        if (S_ISLNK(info.st_mode) && at != path && (under(at, folder_) || under(at, real_folder_))) take(at, kind);
      }
      take(path, kind);
    }
    std::error_code error;
    const auto real = fs::weakly_canonical(path, error);
    if (!error && real != path && under(real, real_folder_)) take(real, kind);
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

std::vector<fs::path> command_paths(std::string_view command, const fs::path& top) {
  std::vector<fs::path> paths;
  auto words = shell_words(command);
  // "NAME=value cmd": the command is the first word that is no assignment.
  const auto first = std::ranges::find_if(words, [](const Word& word) { return !is_assignment(word); });
  for (auto it = first; it != words.end(); ++it) {
    if (it->expands) continue;
    const auto path = resolved(it->text, top);
    if (!path) continue;
    // The program itself when it is named by a path; a later word when it is a file Git's shell
    // finds where it runs the command, as a script handed to an interpreter.
    const bool named_path = it->text.find('/') != std::string::npos || it->text.starts_with('~');
    if ((it == first && named_path) || (it != first && !it->text.starts_with('-') && regular_file(*path))) {
      paths.push_back(*path);
    }
  }
  return paths;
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
