#include "platform/box.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

namespace keldane::platform {
namespace {

namespace fs = std::filesystem;

// A loaded machine can be slow to set up namespaces; the probe runs only until it first succeeds.
constexpr auto kProbeLimit = std::chrono::seconds(20);

void add(std::vector<std::string>& args, std::initializer_list<std::string_view> words) {
  for (const auto word : words) args.emplace_back(word);
}

// What programs need of /etc to start, name users, find libraries, resolve names and check
// certificates; the rest of it is the machine's, not the box's.
constexpr const char* kSystemSettings[] = {
    "/etc/passwd", "/etc/group",         "/etc/nsswitch.conf", "/etc/hosts",     "/etc/host.conf",
    "/etc/resolv.conf", "/etc/localtime", "/etc/ld.so.cache", "/etc/ld.so.conf", "/etc/ld.so.conf.d",
    "/etc/alternatives", "/etc/ssl",     "/etc/ca-certificates", "/etc/pki",     "/etc/mime.types",
};

// The system's own folders, read-only; the merged-/usr links are made again as links.
void add_system(std::vector<std::string>& args, BoxNetwork network) {
  add(args, {"--ro-bind", "/usr", "/usr"});
  for (const char* top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
    std::error_code error;
    const auto status = fs::symlink_status(top, error);
    if (error || !fs::exists(status)) continue;
    if (fs::is_symlink(status)) {
      const auto target = fs::read_symlink(top, error);
      if (!error) add(args, {"--symlink", target.string(), top});
    } else if (fs::is_directory(status)) {
      add(args, {"--ro-bind", top, top});
    }
  }
  for (const char* file : kSystemSettings) add(args, {"--ro-bind-try", file, file});
  if (network == BoxNetwork::Shared) {
    // A resolver set up by systemd links /etc/resolv.conf into /run.
    std::error_code error;
    const auto resolver = fs::canonical("/etc/resolv.conf", error);
    if (!error && !resolver.string().starts_with("/etc/")) {
      add(args, {"--ro-bind-try", resolver.parent_path().string(), resolver.parent_path().string()});
    }
  }
  add(args, {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp",
             "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--unshare-cgroup-try",
             "--die-with-parent", "--new-session"});
  if (network == BoxNetwork::None) add(args, {"--unshare-net"});
}

std::string first_line(std::string_view text) {
  const auto end = text.find('\n');
  return std::string(text.substr(0, end));
}

// Whether the box can be made here at all: a kernel may refuse the namespaces it needs.
Status probe(const std::string& program) {
  static std::mutex mutex;
  static std::set<std::string> working;
  {
    const std::lock_guard lock(mutex);
    if (working.contains(program)) return {};
  }
  if (::access(program.c_str(), X_OK) != 0) {
    return fail("cannot make the box: " + program + " is not installed");
  }
  ProcessSpec spec;
  spec.program = program;
  add_system(spec.args, BoxNetwork::None);
  add(spec.args, {"--", "/usr/bin/true"});
  spec.env_mode = EnvMode::Clear;
  spec.stdout_mode = OutputMode::Null;
  spec.stderr_mode = OutputMode::Capture;
  spec.stderr_cap = 4096;
  const auto run = platform::run(spec, kProbeLimit);
  if (!run) return fail("cannot make the box: " + run.error());
  if (!run->success()) {
    const auto why = first_line(run->err);
    return fail("cannot make the box: " + (why.empty() ? program + " failed" : why));
  }
  const std::lock_guard lock(mutex);
  working.insert(program);
  return {};
}

std::size_t depth(const fs::path& path) {
  return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

}  // namespace

Result<ProcessSpec> boxed(const ProcessSpec& inner, const Box& box) {
  std::vector<BoxBind> binds;
  for (const auto& bind : box.binds) {
    std::error_code error;
    if (!bind.path.is_absolute() || !fs::exists(bind.path, error)) {
      return fail("cannot make the box: " + bind.path.string() + " is not there");
    }
    const auto given = bind.path.lexically_normal();
    binds.push_back({given, bind.mode});
    // Git and other programs may name the same folder by its real path.
    const auto real = fs::canonical(given, error);
    if (!error && real != given) binds.push_back({real, bind.mode});
  }
  std::stable_sort(binds.begin(), binds.end(),
                   [](const BoxBind& a, const BoxBind& b) { return depth(a.path) < depth(b.path); });

  const auto& program = Replaceable<BoxProgram>::current().path;
  KELDANE_TRY_STATUS(probe(program));

  ProcessSpec outer = inner;
  outer.program = program;
  outer.working_dir.reset();
  outer.args.clear();
  add_system(outer.args, box.network);
  for (const auto& bind : binds) {
    const auto path = bind.path.string();
    add(outer.args, {bind.mode == BindMode::ReadOnly ? "--ro-bind" : "--bind", path, path});
  }
  // Outside /tmp and the writable binds, nothing can be written, not even in the folders made to
  // hold the binds.
  add(outer.args, {"--remount-ro", "/"});
  if (inner.working_dir) add(outer.args, {"--chdir", *inner.working_dir});
  add(outer.args, {"--", inner.program});
  outer.args.insert(outer.args.end(), inner.args.begin(), inner.args.end());
  return outer;
}

}  // namespace keldane::platform
