#include "platform/box.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/scratch_dir.hpp"

namespace keldane::platform {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::ScratchDir;
namespace fs = std::filesystem;

constexpr auto kLimit = 60s;

ProcessSpec shell(const std::string& script, std::vector<std::string> args = {}) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script, "sh"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.env_mode = EnvMode::Clear;
  spec.env_set = {{"PATH", "/usr/bin:/bin"}};
  spec.stderr_mode = OutputMode::Capture;
  return spec;
}

RunResult run_boxed(const ProcessSpec& inner, const Box& box) {
  auto spec = boxed(inner, box);
  EXPECT_TRUE(spec) << spec.error();
  if (!spec) return {};
  auto run = platform::run(*spec, kLimit);
  EXPECT_TRUE(run) << run.error();
  return run ? *run : RunResult{};
}

// Each path given is tried for a write; the output says which writes took.
constexpr const char* kTryWrites = R"(for f in "$@"; do
  if echo x > "$f" 2>/dev/null; then echo "wrote $f"; else echo "refused $f"; fi
done)";

TEST(Box, WritesReachOnlyWritableBindsAndTmpIsPrivate) {
  ScratchDir dir;
  fs::create_directories(dir / "open/kept");
  fs::create_directories(dir / "shown");
  fs::create_directories(dir / "unbound");
  const auto marker = "/tmp/keldane-box-marker-" + std::to_string(::getpid());
  fs::remove(marker);

  const Box box{.binds = {{dir / "open/kept", BindMode::ReadOnly},  // listed first, mounted last
                          {dir / "open", BindMode::ReadWrite},
                          {dir / "shown", BindMode::ReadOnly}}};
  const struct {
    std::string path;
    bool takes;
  } cases[] = {
      {dir / "open/a", true},       {dir / "open/kept/b", false}, {dir / "shown/c", false},
      {dir / "unbound/d", false},   {"/usr/keldane-box-e", false}, {"/etc/keldane-box-f", false},
      {marker, true},
  };
  std::vector<std::string> paths;
  for (const auto& row : cases) paths.push_back(row.path);
  const auto run = run_boxed(shell(kTryWrites, paths), box);
  ASSERT_TRUE(run.success()) << run.err;
  for (const auto& row : cases) {
    EXPECT_NE(run.out.find((row.takes ? "wrote " : "refused ") + row.path + "\n"), std::string::npos)
        << row.path << "\n" << run.out;
  }
  EXPECT_TRUE(fs::exists(dir / "open/a"));
  for (const auto* left : {"open/kept/b", "shown/c", "unbound/d"}) EXPECT_FALSE(fs::exists(dir / left)) << left;
  EXPECT_FALSE(fs::exists(marker)) << "the box's /tmp is its own";
}

// Nothing of the home, of unbound folders or of the machine's own settings beyond what programs need.
TEST(Box, HomeAndUnboundFilesAreNotThereAndEnvironmentIsTheCallers) {
  ScratchDir dir;
  fs::create_directories(dir / "work");
  const auto secret = dir.write("secret", "token\n", false);
  const char* home = std::getenv("HOME");
  const std::string home_path = home != nullptr && *home != '\0' ? home : "/root";

  auto inner = shell(R"(for f in "$@"; do if cat "$f" >/dev/null 2>&1 || ls "$f" >/dev/null 2>&1; then echo "seen $f"; fi; done
pwd; echo "HOME=${HOME-unset} GIVEN=$GIVEN")",
                     {secret, home_path, home_path + "/.gitconfig", "/etc/shadow", "/etc/ssh"});
  inner.working_dir = dir / "work";
  inner.env_set.emplace_back("GIVEN", "yes");
  const auto run = run_boxed(inner, Box{.binds = {{dir / "work", BindMode::ReadOnly}}});
  ASSERT_TRUE(run.success()) << run.err;
  EXPECT_EQ(run.out, dir / "work" + "\nHOME=unset GIVEN=yes\n");
}

// A listener on the host's loopback: reachable only from a box that shares the network.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(Box, ReachesNoNetworkUnlessAsked) {
  Listener listener;
  ASSERT_NE(listener.port(), 0);
  ProcessSpec connect;
  connect.program = "/usr/bin/python3";
  connect.args = {"-c",
                  "import socket,sys\n"
                  "try:\n"
                  "  socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10); print('reached')\n"
                  "except OSError: print('unreachable')\n",
                  std::to_string(listener.port())};
  connect.env_mode = EnvMode::Clear;
  const struct {
    BoxNetwork network;
    const char* expected;
  } cases[] = {{BoxNetwork::None, "unreachable\n"}, {BoxNetwork::Shared, "reached\n"}};
  for (const auto& row : cases) {
    const auto run = run_boxed(connect, Box{.network = row.network});
    EXPECT_EQ(run.out, row.expected) << run.err;
  }
}

bool any_process_with_argument(const std::string& argument) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find(argument) != std::string::npos) return true;
  }
  return false;
}

TEST(Box, NothingStartedInsideOutlivesIt) {
  // A number no other process would carry on its command line.
  const auto token = std::to_string(900000 + ::getpid() % 99999) + ".5";
  const auto run = run_boxed(shell("setsid sleep \"$1\" >/dev/null 2>&1 & sleep \"$1\" >/dev/null 2>&1 & echo started",
                                   {token}),
                             Box{});
  ASSERT_EQ(run.out, "started\n") << run.err;
  EXPECT_TRUE(eventually([&] { return !any_process_with_argument(token); }));
}

TEST(Box, RefusesWhenTheBoxCannotBeMade) {
  ScratchDir dir;
  const auto refusing = dir.write("bwrap", "#!/bin/sh\necho 'bwrap: setting up uid map: Permission denied' >&2\nexit 1\n");
  const struct {
    std::string program;
    Box box;
    std::string reason;
  } cases[] = {
      {dir / "missing-bwrap", Box{}, "not installed"},
      {refusing, Box{}, "uid map: Permission denied"},
      {"/usr/bin/bwrap", Box{.binds = {{dir / "gone", BindMode::ReadOnly}}}, "is not there"},
      {"/usr/bin/bwrap", Box{.binds = {{"relative/path", BindMode::ReadOnly}}}, "is not there"},
  };
  for (const auto& row : cases) {
    BoxProgram program{row.program};
    const ScopedBoxProgram scope(program);
    const auto spec = boxed(shell("true"), row.box);
    ASSERT_FALSE(spec) << row.program;
    EXPECT_NE(spec.error().find(row.reason), std::string::npos) << spec.error();
  }
}

}  // namespace
}  // namespace keldane::platform
