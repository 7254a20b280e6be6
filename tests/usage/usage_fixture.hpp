#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "platform/clock.hpp"
#include "platform/process_liveness.hpp"
#include "usage/context.hpp"

// A throw-away home folder with fake tools written into it, and a usage context pointed at it.
namespace keldane::usage::test {

namespace fs = std::filesystem;

// 2026-05-01T08:30:00Z, so records observed "now" have a known text.
inline platform::ManualClock fixture_clock() {
  return platform::ManualClock(std::chrono::system_clock::time_point(std::chrono::seconds(1777624200)));
}
inline constexpr std::string_view kFixtureNow = "2026-05-01T08:30:00+00:00";

inline std::string python_shebang() {
  // The distribution's interpreter starts faster than a version manager's shim.
  return ::access("/usr/bin/python3", X_OK) == 0 ? "#!/usr/bin/python3\n" : "#!/usr/bin/env python3\n";
}

// Fakes that answer or end by themselves get a generous limit: a slow start on a loaded machine
// does not count, and an exchange that wrongly waits for the limit stands out from one that ended.
inline constexpr std::chrono::milliseconds kAnswerLimit{60000};
// Fakes in sh that stay silent, some after part of an answer, are read until this limit. The
// deadline is their outcome, so it is short, yet long enough that a loaded machine has started
// the fake and let it print that part well before it.
inline constexpr std::chrono::milliseconds kSilenceLimit{5000};
// Far below kAnswerLimit and far above kSilenceLimit: an exchange that took longer waited for
// something it should not have (the answer limit, or a fake's 600-second sleep).
inline constexpr std::chrono::seconds kNoLongWait{30};

class FixtureHome {
 public:
  FixtureHome() {
    std::string pattern = (fs::temp_directory_path() / "keldane-usage-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
  }
  ~FixtureHome() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  FixtureHome(const FixtureHome&) = delete;
  FixtureHome& operator=(const FixtureHome&) = delete;

  const fs::path& root() const { return root_; }
  fs::path path(std::string_view relative) const { return root_ / relative; }

  fs::path write(std::string_view relative, std::string_view text) const {
    const auto file = path(relative);
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

  // An executable python script; the body may use LOG, a file beside the script for its notes.
  fs::path script(std::string_view relative, std::string_view body) const {
    const auto file = path(relative);
    const auto log = file.string() + ".log";
    write(relative, python_shebang() + "import sys, os, json, time\nLOG = " + quoted(log) + "\n" +
                        "def note(text):\n    with open(LOG, 'a') as f:\n        f.write(text + '\\n')\n" +
                        std::string(body));
    fs::permissions(file, fs::perms::owner_all);
    return file;
  }

  // A /bin/sh script, for fakes that must be running at once even on a loaded machine (the
  // deadline cases, whose limit is short).
  fs::path shell(std::string_view relative, std::string_view body) const {
    const auto file = write(relative, "#!/bin/sh\n" + std::string(body));
    fs::permissions(file, fs::perms::owner_all);
    return file;
  }

  std::string read(std::string_view relative) const {
    std::ifstream in(path(relative), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  bool exists(std::string_view relative) const { return fs::exists(path(relative)); }

  // The tools are looked for in ~/.local/bin only, so nothing installed on this machine is found.
  Context context(const platform::Clock& clock, std::chrono::milliseconds reply_limit = kAnswerLimit) const {
    Context context;
    context.home = root_;
    context.program_dirs = {(root_ / ".local/bin").string()};
    context.search_path = std::nullopt;
    context.cache_file = root_ / ".local/share/keldane/usage-cache.json";
    context.clock = &clock;
    context.reply_limit = reply_limit;
    return context;
  }

 private:
  static std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
      if (c == '\'' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out + "'";
  }

  fs::path root_;
};

// Whether a process is gone (or only a zombie waiting for a parent that is not us).
inline bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const auto stat = platform::read_process_stat(pid);
  return stat && stat->state == 'Z';
}

// Waits up to a few seconds for a process to be gone; the kill is sent before the answer, the
// kernel may take a moment to let go.
inline bool eventually_gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace keldane::usage::test
