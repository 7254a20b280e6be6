#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>

// The ways of running night work on this machine. Only file locations are probed here; no
// credential file is read.
namespace keldane::execution_routes {

// The first candidate that is an existing regular file (links followed), else the first
// candidate, so the answer is always a path that the routes test again.
// REQUIRES: `candidates` is not empty.
std::filesystem::path first_file(std::initializer_list<std::filesystem::path> candidates);

struct RouteSources {
  std::filesystem::path hermes_config;
  std::filesystem::path hermes_auth;
  std::filesystem::path codex_auth;
  std::filesystem::path claude;
  std::filesystem::path codex;
  std::filesystem::path grok;
  std::filesystem::path cursor;
  std::filesystem::path hermes;
  std::filesystem::path openclaw;

  // The sources under the user's home folder (the current folder when there is none).
  static RouteSources local();
  // The same probes under the given home folder.
  static RouteSources in_home(const std::filesystem::path& home);
};

}  // namespace keldane::execution_routes
