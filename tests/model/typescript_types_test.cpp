// The interface declares the core's records again in TypeScript (ui/src/types/records.ts). This
// check keeps the two from drifting: it writes samples of every record the interface reads with the
// core's own writer, declares the core's forms as TypeScript types from the JSON field tables, and
// has the interface's compiler check both against the interface's types.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "model/approval_challenge.hpp"
#include "model/board.hpp"
#include "model/chat.hpp"
#include "model/chat_events.hpp"
#include "model/host_readiness.hpp"
#include "model/json/json.hpp"
#include "model/morning.hpp"
#include "model/night_plan.hpp"
#include "model/night_run.hpp"
#include "model/plan.hpp"
#include "model/preflight.hpp"
#include "model/receipt.hpp"
#include "model/route.hpp"
#include "model/run_draft.hpp"
#include "model/schedule.hpp"
#include "model/session.hpp"
#include "model/typescript_forms.hpp"
#include "model/usage.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace keldane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// tests/model/this file → the checkout.
// From the build's own definition: __FILE__ may be relative to a build folder that is not the
// test's working folder (a compiler cache rewrites it so).
fs::path checkout_root() { return fs::path(KELDANE_SOURCE_DIR); }

template <class T>
std::string_view ts_name() {
  if constexpr (json::RecordType<T>) {
    return json::Fields<T>::name;
  } else {
    return json::UnionTags<T>::name;
  }
}

// One TypeScript file: for each record, the core's declared form assigned both ways against the
// interface's type, then samples written by the core's writer as typed object literals.
class CheckFile {
 public:
  explicit CheckFile(const fs::path& records_module) {
    head_ = "import type * as R from " + json::to_compact(records_module.string()) + ";\n";
  }

  template <class T>
  void add() {
    const std::string name(ts_name<T>());
    const std::string core = types_.type_of<T>();
    const std::string ts = "R." + name;
    // Core to interface: keys the interface lacks or requires, tags and nulls it does not take.
    line("declare const " + name + "_core: " + core + ";");
    line("const " + name + "_as_ts: " + ts + " = " + name + "_core;");
    // Interface to core: tags, nulls and optional keys the core never writes.
    line("declare const " + name + "_ts: " + ts + ";");
    line("const " + name + "_as_core: " + core + " = " + name + "_ts;");

    // Object literals: a key the interface lacks is an excess property.
    for (const Nullables nullables : {Nullables::present, Nullables::absent}) {
      const std::string suffix = nullables == Nullables::absent ? "_nulls" : "";
      std::size_t widest = 1;
      for (std::size_t pick = 0; pick < widest; ++pick) {
        SampleMaker maker(pick, nullables);
        T sample{};
        maker.fill(sample);
        widest = maker.widest();
        line("const " + name + "_" + std::to_string(pick) + suffix + ": " + ts + " = " + json::to_compact(sample) +
             ";");
      }
    }

    // The interface's type must be exact, or the lines above would prove nothing.
    line("// @ts-expect-error: a key no record has");
    line("const " + name + "_probe: " + ts + " = { ..." + name + "_0, \"not_a_core_key\": 0 };");
  }

  std::string text() const { return head_ + types_.declarations() + body_; }
  const TypeWriter& types() const { return types_; }

 private:
  void line(const std::string& text) { body_ += text + "\n"; }

  std::string head_;
  std::string body_;
  TypeWriter types_;
};

void add_every_record(CheckFile& file) {
  // The inbox: the snapshot alone, and inside the overview with board, context and watch.
  file.add<model::Snapshot>();
  file.add<model::WorkspaceOverview>();
  // Chat and its stream events.
  file.add<model::OperatorChatSession>();
  file.add<model::OperatorChatConversation>();
  file.add<model::ChatProviderOption>();
  file.add<model::ChatModelOption>();
  file.add<model::ProviderConnection>();
  file.add<model::ProviderLoginResult>();
  file.add<model::ChatTurnRequest>();
  file.add<model::ChatEvent>();
  // Usage and routes.
  file.add<model::ResourceBudget>();
  file.add<model::ExecutionRouteInventory>();
  // The overnight plan holds drafts, schedule, preflights, host checks, budgets and routes.
  file.add<model::OvernightPlan>();
  file.add<model::ApprovalChallenge>();
  file.add<model::PortfolioApprovalChallenge>();
  file.add<model::DispatchReceipt>();
  file.add<model::PortfolioDispatchResult>();
  file.add<model::NightRunHistory>();
  file.add<model::NightRunDetail>();
  file.add<model::NightPlanHistory>();
  file.add<model::NightPlanResumeChallenge>();
  file.add<model::MorningBrief>();
}

// tsc's errors, each followed by the start of the line it points at.
std::string explain(const std::string& output, const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string each; std::getline(in, each);) lines.push_back(each);
  std::string out = output;
  std::set<std::size_t> seen;
  static const std::regex position(R"(\.ts\((\d+),\d+\): error)");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), position); it != std::sregex_iterator(); ++it) {
    const std::size_t number = std::stoul((*it)[1].str());
    if (number == 0 || number > lines.size() || !seen.insert(number).second) continue;
    out += "\nline " + std::to_string(number) + ": " + lines[number - 1].substr(0, 100);
  }
  return out;
}

TEST(TypeScriptRecords, InterfaceTypesMatchTheCoreRecords) {
  const fs::path root = checkout_root();
  const fs::path tsc = root / "ui/node_modules/typescript/bin/tsc";
  if (!fs::exists(tsc)) {
    GTEST_SKIP() << "ui/node_modules is missing, so the interface's record types are not checked; "
                    "run scripts/setup.sh (npm ci in ui/) to check them";
  }
  const char* home = std::getenv("HOME");
  const char* path = std::getenv("PATH");
  const auto node = platform::find_executable("node", platform::standard_program_dirs(home ? home : ""),
                                              path ? std::optional<std::string_view>(path) : std::nullopt);
  ASSERT_TRUE(node) << "ui/node_modules is there but no node program was found to run the TypeScript compiler";

  CheckFile file(root / "ui/src/types/records");
  add_every_record(file);
  ASSERT_TRUE(file.types().clashes().empty()) << "two records share the name " << file.types().clashes().front();

  TempDir dir;
  const fs::path check = dir.path() / "records_check.ts";
  const std::string text = file.text();
  std::ofstream(check) << text;

  platform::ProcessSpec spec;
  spec.program = *node;
  spec.args = {tsc.string(), "--noEmit", "--strict", "--exactOptionalPropertyTypes", "--pretty", "false",
               "--target", "es2022", "--module", "esnext", "--moduleResolution", "bundler", check.string()};
  spec.working_dir = dir.path().string();
  spec.stderr_mode = platform::OutputMode::Capture;
  const auto result = platform::run(spec, 120s);
  ASSERT_TRUE(result) << result.error();
  ASSERT_FALSE(result->timed_out) << "the TypeScript compiler did not finish within two minutes";
  EXPECT_TRUE(result->success()) << "ui/src/types/records.ts disagrees with the core's records:\n"
                                 << explain(result->out + result->err, text);
}

}  // namespace
}  // namespace keldane::testing
