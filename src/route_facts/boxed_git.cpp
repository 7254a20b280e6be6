#include "route_facts/boxed_git.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>

#include "model/json/utf8.hpp"
#include "route_facts/local_facts.hpp"
#include "platform/box.hpp"
#include "platform/process.hpp"
#include "platform/unicode.hpp"
#include "sources/workspace_identity.hpp"

namespace keldane::route_facts {
namespace {

namespace fs = std::filesystem;

// For every command of one observation together.
constexpr auto kGitLimit = std::chrono::seconds(6);
constexpr std::size_t kMaxGitOutput = 4 * 1024 * 1024;
constexpr std::size_t kMaxReasonBytes = 300;

// The box's only program besides Git. Each command comes as its word count and its words; command
// N writes its output to $1/N, its errors to $1/N.err and its exit status to $1/N.rc, each file
// bounded by $2 blocks of 512 bytes (a write past it ends Git). Only /usr/bin/git is started, each
// straight from this shell with its own words named by position (never their text): starting a
// process is the dearest step here, so there is one per command. The commands only read, so they
// run side by side: an observation then takes about as long as its slowest command, not their sum.
// The statuses are written in the commands' order, so past the time bound a command after an
// unfinished one reads as unfinished too.
constexpr const char* kRunner = R"(out=$1 blocks=$2
shift 2
ulimit -f "$blocks"
n=0 started=
while [ $# -gt 0 ]; do
  count=$1
  shift
  words= i=1
  while [ "$i" -le "$count" ]; do
    words="$words \"\${$i}\""
    i=$((i + 1))
  done
  eval "/usr/bin/git $words >\"\$out/\$n\" 2>\"\$out/\$n.err\" &"
  started="$started $!"
  shift "$count"
  n=$((n + 1))
done
n=0
for pid in $started; do
  wait "$pid"
  echo $? >"$out/$n.rc"
  n=$((n + 1))
done
)";

// Git's last "fatal:" or "error:" line, which says why it or the box stopped.
std::string last_words(std::string_view err) {
  std::string_view found;
  while (!err.empty()) {
    const auto end = std::min(err.find('\n'), err.size());
    const auto line = platform::trim_white_space(err.substr(0, end));
    err.remove_prefix(std::min(end + 1, err.size()));
    if (line.starts_with("fatal:") || line.starts_with("error:") || line.starts_with("bwrap:")) found = line;
  }
  return platform::cut_to_bytes(json::sanitize_utf8(found), kMaxReasonBytes);
}

std::string with_reason(std::string text, std::string_view err) {
  const auto words = last_words(err);
  return words.empty() ? text : text + " (" + words + ")";
}

// The folder the box writes its answers to, private to this observation and gone with it.
class AnswerFolder {
 public:
  AnswerFolder() {
    std::error_code error;
    auto base = fs::temp_directory_path(error);
    if (error) base = "/tmp";
    std::string pattern = (base / "keldane-git-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = fs::canonical(pattern, error);
  }
  ~AnswerFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  AnswerFolder(const AnswerFolder&) = delete;
  AnswerFolder& operator=(const AnswerFolder&) = delete;

  const fs::path& path() const { return path_; }

  // The file's bytes, or absent when it is not there; `over` tells that it held more than `cap`.
  std::optional<std::string> read(const std::string& name, std::size_t cap, bool& over) const {
    const int fd = ::open((path_ / name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    std::string piece(64 * 1024, '\0');
    over = false;
    while (true) {
      const auto n = ::read(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bytes.append(piece.data(), static_cast<std::size_t>(n));
      if (bytes.size() > cap) {
        over = true;
        bytes.resize(cap);
        break;
      }
    }
    ::close(fd);
    return bytes;
  }

 private:
  fs::path path_;
};

// One command's answer from the files the runner left.
Result<std::string> answer(const AnswerFolder& folder, std::size_t n, bool timed_out) {
  const auto name = std::to_string(n);
  bool over = false;
  const auto rc = folder.read(name + ".rc", 16, over);
  if (!rc || rc->empty()) {
    if (timed_out) return fail("Git 관측이 6초를 넘어 중단되었습니다.");
    return fail("읽기 전용 Git 관측을 시작하지 못했습니다.");
  }
  bool err_over = false;
  const auto err = folder.read(name + ".err", kMaxGitOutput, err_over).value_or("");
  auto out = folder.read(name, kMaxGitOutput, over);
  if (over || err_over) return fail("Git 관측 출력이 4MB 경계를 넘었습니다.");
  if (platform::trim_white_space(*rc) != "0") return fail(with_reason("Git 저장소 상태를 읽지 못했습니다.", err));
  return std::move(out).value_or("");
}

}  // namespace

std::vector<fs::path> git_reads(const fs::path& top, const WorkspaceGit& layout) {
  std::vector<fs::path> reads;
  const auto add = [&](const fs::path& path) {
    if (path.empty()) return;
    for (const auto& held : reads) {
      if (dispatch::lies_under(path, held)) return;
    }
    std::erase_if(reads, [&](const fs::path& held) { return dispatch::lies_under(held, path); });
    reads.push_back(path);
  };
  std::error_code error;
  auto held_top = fs::canonical(top, error);
  if (error) held_top = top;
  add(held_top);
  if (const auto entry = workspace_identity::find_git_entry(top)) {
    add(entry->top);
    add(entry->git_dir);
    add(entry->common_dir);
  }
  // The settings files among them that lie outside the top are read one by one.
  for (const auto& path : layout.read_only) {
    if (fs::is_directory(path, error) || (fs::exists(path, error) && !dispatch::lies_under(path, held_top))) add(path);
  }
  for (const auto& path : layout.outside_reads) {
    if (fs::exists(path, error)) add(path);
  }
  return reads;
}

std::vector<fs::path> git_reads(const fs::path& top) { return git_reads(top, workspace_git(top)); }

Result<std::vector<Result<std::string>>> boxed_git_commands(std::span<const fs::path> reads, const fs::path& dir,
                                                            std::span<const GitArgs> commands) {
  const AnswerFolder answers;
  if (answers.path().empty()) return fail("Git 격리 환경을 만들지 못해 Git을 실행하지 않았습니다: no answer folder");
  // Settings that would run a program or reach out are pinned off, whatever the repository says;
  // the commands asked read no file's content through its attributes besides.
  const std::vector<std::string> pinned = {"--no-optional-locks",
                                           "-c", "core.fsmonitor=false",
                                           "-c", "core.hooksPath=/dev/null",
                                           "-c", "core.untrackedCache=false",
                                           "-c", "status.submoduleSummary=false",
                                           "-c", "submodule.recurse=false",
                                           "-c", "diff.ignoreSubmodules=all",
                                           "-c", "protocol.allow=never",
                                           "-C", dir.string()};
  platform::ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", kRunner, "keldane-git", answers.path().string(),
               std::to_string(kMaxGitOutput / 512 + 1)};
  for (const auto& command : commands) {
    spec.args.push_back(std::to_string(pinned.size() + command.size()));
    spec.args.insert(spec.args.end(), pinned.begin(), pinned.end());
    spec.args.insert(spec.args.end(), command.begin(), command.end());
  }
  spec.env_mode = platform::EnvMode::Clear;
  spec.env_set = {{"PATH", "/usr/bin:/bin"},     {"LC_ALL", "C"},
                  {"GIT_PAGER", "cat"},          {"GIT_NO_LAZY_FETCH", "1"},
                  {"GIT_CONFIG_NOSYSTEM", "1"},  {"GIT_OPTIONAL_LOCKS", "0"},
                  {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_ATTR_NOSYSTEM", "1"},
                  {"GIT_TERMINAL_PROMPT", "0"}};
  spec.stdin_mode = platform::InputMode::Null;
  spec.stdout_mode = platform::OutputMode::Null;
  spec.stderr_mode = platform::OutputMode::Capture;
  spec.stderr_cap = 64 * 1024;

  platform::Box box;
  for (const auto& path : reads) box.binds.push_back({path, platform::BindMode::ReadOnly});
  box.binds.push_back({answers.path(), platform::BindMode::ReadWrite});
  auto in_box = platform::boxed(spec, box);
  if (!in_box) return fail("Git 격리 환경을 만들지 못해 Git을 실행하지 않았습니다: " + in_box.error());

  auto run = platform::run(*in_box, kGitLimit);
  if (!run) return fail("읽기 전용 Git 관측을 시작하지 못했습니다.");
  std::vector<Result<std::string>> out;
  for (std::size_t n = 0; n < commands.size(); ++n) {
    auto one = answer(answers, n, run->timed_out);
    // A box that never ran the runner says why.
    if (!one && !run->timed_out && n == 0 && !run->status.success() && !last_words(run->err).empty()) {
      one = fail(with_reason("Git 저장소 상태를 읽지 못했습니다.", run->err));
    }
    out.push_back(std::move(one));
  }
  return out;
}

Result<std::string> boxed_git(std::span<const fs::path> reads, const fs::path& dir,
                              std::span<const std::string_view> args) {
  const GitArgs command(args.begin(), args.end());
  auto answers = KELDANE_TRY(boxed_git_commands(reads, dir, std::span(&command, 1)));
  return std::move(answers.front());
}

}  // namespace keldane::route_facts
