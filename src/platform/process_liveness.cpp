#include "platform/process_liveness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/process_fd.hpp"

namespace keldane::platform {
namespace {

template <class Number>
bool parse_number(std::string_view text, Number& into) {
  const auto [ptr, error] = std::from_chars(text.data(), text.data() + text.size(), into);
  return error == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

// read(2) rather than a stream: a process that ends mid-read fails the read with ESRCH, which
// a file stream's buffer turns into an exception.
std::optional<std::string> read_process_file(int pid, std::string_view entry) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/" + std::string(entry);
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  std::string text;
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
    if (got == 0) return text;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

std::vector<int> listed_processes() {
  std::vector<int> pids;
  std::error_code error;
  std::filesystem::directory_iterator entry("/proc", error);
  for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    const auto name = entry->path().filename().string();
    int pid = 0;
    if (parse_number(name, pid) && pid > 0) pids.push_back(pid);
  }
  return pids;
}

std::optional<ProcessStat> read_process_stat(int pid) {
  const auto stat = read_process_file(pid, "stat");
  if (!stat) return std::nullopt;
  // The command name (field 2) is in parentheses and may itself hold spaces and ')'.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest(*stat);
  rest.remove_prefix(close + 1);
  ProcessStat found;
  // After the name come fields 3, 4, ...: the state, the parent, the group, and the start time as
  // field 22.
  for (int field = 3; field <= 22; ++field) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    const auto end = rest.find(' ');
    const auto value = rest.substr(0, end);
    if (field == 3) found.state = value.front();
    if (field == 4 && !parse_number(value, found.parent)) return std::nullopt;
    if (field == 5 && !parse_number(value, found.group)) return std::nullopt;
    if (field == 22) {
      if (!parse_number(value, found.start_time)) return std::nullopt;
      return found;
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> process_start_time(int pid) {
  const auto stat = read_process_stat(pid);
  if (!stat) return std::nullopt;
  return stat->start_time;
}

bool is_alive(int pid) {
  // 0 and negative values would address process groups.
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool is_same_process(int pid, std::uint64_t start_time) {
  const auto started = process_start_time(pid);
  if (started && *started != start_time) return false;
  return is_alive(pid);
}

}  // namespace keldane::platform
