#include "route_facts/app_places.hpp"

#include <gtest/gtest.h>

#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

namespace keldane::dispatch {
namespace {

namespace fs = std::filesystem;

// A workspace that is the home or holds it, or holds the app's data or settings folder or a program
// it runs (as named, or where a link leads), is refused naming what it holds; a workspace beside
// or inside them is not.
TEST(AppPlacesTest, AWorkspaceThatHoldsWhatTheAppKeepsOrRunsIsRefusedByName) {
  keldane::testing::TempDir scratch;
  const auto root = fs::canonical(scratch.path());
  const auto home = root / "home";
  const auto work = home / "work";
  test_support::write_text(work / "tools/claude", "#!/bin/sh\n");
  fs::create_directories(home / ".local/bin");
  fs::create_symlink(work / "tools/claude", home / ".local/bin/claude");
  const AppPlaces places{home, root / "data/keldane", root / "config/keldane",
                         {root / "bin/codex", home / ".local/bin/claude"}};
  struct Case {
    const char* name;
    fs::path workspace;
    AppPlaces places;
    std::string refusal;  // empty: none
  };
  auto without_programs = places;
  without_programs.programs = {root / "bin/codex"};
  const std::vector<Case> cases = {
      {"the home", home, places, "작업공간이 홈 폴더이거나 홈 폴더를 담고 있어 야간 실행을 막았습니다: " + home.string()},
      {"a folder around the home", root, places,
       "작업공간이 홈 폴더이거나 홈 폴더를 담고 있어 야간 실행을 막았습니다: " + home.string()},
      {"the data folder's parent", root / "data", places,
       "작업공간이 Keldane 데이터 폴더를 담고 있어 야간 실행을 막았습니다: " + (root / "data/keldane").string()},
      {"the settings folder", root / "config/keldane", places,
       "작업공간이 Keldane 설정 폴더를 담고 있어 야간 실행을 막았습니다: " + (root / "config/keldane").string()},
      {"a program not there yet", root / "bin", places,
       "작업공간이 Keldane이 실행하는 프로그램을 담고 있어 야간 실행을 막았습니다: " + (root / "bin/codex").string()},
      {"where a launcher's link leads", work, places,
       "작업공간이 Keldane이 실행하는 프로그램을 담고 있어 야간 실행을 막았습니다: " +
           (home / ".local/bin/claude").string()},
      {"a workspace in the home that holds none", work, without_programs, ""},
      {"a folder inside the data folder", root / "data/keldane/x", places, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app_places_refusal(c.workspace, c.places).value_or(""), c.refusal);
  }
}

}  // namespace
}  // namespace keldane::dispatch
