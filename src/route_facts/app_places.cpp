#include "route_facts/app_places.hpp"

#include <algorithm>
#include <system_error>

#include "planning/execution_routes.hpp"
#include "platform/folders.hpp"
#include "platform/own_executable.hpp"
#include "route_facts/local_facts.hpp"

namespace keldane::dispatch {
namespace {

namespace fs = std::filesystem;

// Where the path lies as named and where it leads; a place not there yet is still the app's.
bool holds(const fs::path& workspace, const fs::path& place) {
  if (place.empty()) return false;
  const auto named = place.lexically_normal();
  if (named.is_absolute() && lies_under(named, workspace)) return true;
  std::error_code error;
  const auto real = fs::weakly_canonical(place, error);
  return !error && real.is_absolute() && lies_under(real, workspace);
}

}  // namespace

AppPlaces AppPlaces::local() {
  AppPlaces places;
  places.home = platform::home_dir();
  places.data = platform::app_data_dir();
  places.settings = platform::config_dir();
  const auto sources = execution_routes::RouteSources::local();
  places.programs = {sources.claude, sources.codex, sources.hermes};
  if (const auto self = platform::own_executable()) places.programs.push_back(*self);
  return places;
}

std::optional<std::string> app_places_refusal(const fs::path& workspace, const AppPlaces& places) {
  if (places.home && holds(workspace, *places.home)) {
    return "작업공간이 홈 폴더이거나 홈 폴더를 담고 있어 야간 실행을 막았습니다: " + path_text(*places.home);
  }
  if (holds(workspace, places.data)) {
    return "작업공간이 Keldane 데이터 폴더를 담고 있어 야간 실행을 막았습니다: " + path_text(places.data);
  }
  if (holds(workspace, places.settings)) {
    return "작업공간이 Keldane 설정 폴더를 담고 있어 야간 실행을 막았습니다: " + path_text(places.settings);
  }
  for (const auto& program : places.programs) {
    if (holds(workspace, program)) {
      return "작업공간이 Keldane이 실행하는 프로그램을 담고 있어 야간 실행을 막았습니다: " + path_text(program);
    }
  }
  return std::nullopt;
}

}  // namespace keldane::dispatch
