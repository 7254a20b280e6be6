#include "connectors/own_text.hpp"

#include <algorithm>
#include <array>

#include "platform/unicode.hpp"

namespace keldane::connectors::own_text {

namespace {

constexpr std::string_view kMarkerOpen = "<keldane-night id=\"";
constexpr std::string_view kMarkerClose = "</keldane-night>";

constexpr std::string_view kNightGoalHeading = "Overnight goal";
constexpr std::array<std::string_view, 6> kNightHeadings = {"Outcome",     "Verification",         "Constraints",
                                                            "Boundaries", "Stop and report when", "Morning report"};

constexpr std::string_view kHermesGoal = "/goal ";
constexpr std::string_view kHermesOutcome = "outcome: ";
constexpr std::string_view kHermesConstraints = "constraints: ";

// The operator chat's prompts: the persona that opens a Claude turn, then the framing line of
// every turn and the labelled message two lines below it.
constexpr std::array<std::string_view, 2> kChatPersonaHeads = {
    "You are Tamsel, the calm operator inside Keldane.", "당신은 Keldane의 차분하고 유능한 오퍼레이터 Tamsel다."};
constexpr std::array<std::string_view, 2> kChatPlainFrames = {"This is an ordinary conversation with no time budget.",
                                                              "시간 예산이 없는 일반 대화입니다."};
struct BudgetFrame {
  std::string_view before;
  std::string_view after;
};
constexpr std::array<BudgetFrame, 2> kChatBudgetFrames = {{{"Overnight mode is active with a ", "-hour budget."},
                                                           {"야간 모드가 켜져 있고 시간 예산은 ", "시간입니다."}}};
constexpr std::array<std::string_view, 2> kChatUserLabels = {"User: ", "사용자: "};

// The text's lines, each trimmed of white space; empty ones included.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}

  bool done() const { return done_; }

  std::string_view next() {
    const auto end = rest_.find('\n');
    const std::string_view line = rest_.substr(0, end);
    if (end == std::string_view::npos) {
      done_ = true;
      rest_ = {};
    } else {
      rest_.remove_prefix(end + 1);
    }
    return platform::trim_white_space(line);
  }

  // The next line that is not empty; empty at the end.
  std::string_view next_filled() {
    while (!done_) {
      const std::string_view line = next();
      if (!line.empty()) return line;
    }
    return {};
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

bool is_night_prompt(std::string_view text) {
  Lines lines(text);
  if (lines.next_filled() != kNightGoalHeading) return false;
  while (!lines.done()) {
    if (std::ranges::find(kNightHeadings, lines.next()) != kNightHeadings.end()) return true;
  }
  return false;
}

bool is_hermes_goal(std::string_view text) {
  Lines lines(text);
  if (!lines.next_filled().starts_with(kHermesGoal)) return false;
  bool outcome = false;
  while (!lines.done()) {
    const std::string_view line = lines.next();
    if (line.starts_with(kHermesOutcome)) outcome = true;
    if (outcome && line.starts_with(kHermesConstraints)) return true;
  }
  return false;
}

// "8.0" and the like: what the chat writes for a time budget.
bool is_hours(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

bool is_chat_frame(std::string_view line) {
  if (std::ranges::find(kChatPlainFrames, line) != kChatPlainFrames.end()) return true;
  return std::ranges::any_of(kChatBudgetFrames, [&](const BudgetFrame& frame) {
    return line.size() > frame.before.size() + frame.after.size() && line.starts_with(frame.before) &&
           line.ends_with(frame.after) &&
           is_hours(line.substr(frame.before.size(), line.size() - frame.before.size() - frame.after.size()));
  });
}

bool is_chat_prompt(std::string_view text) {
  Lines lines(text);
  const std::string_view first = lines.next_filled();
  if (std::ranges::any_of(kChatPersonaHeads, [&](std::string_view head) { return first.starts_with(head); })) {
    return true;
  }
  if (!is_chat_frame(first)) return false;
  const std::string_view message = lines.next_filled();
  return std::ranges::any_of(kChatUserLabels, [&](std::string_view label) { return message.starts_with(label); });
}

}  // namespace

bool opens_with_night_marker(std::string_view text) {
  text = platform::trim_white_space(text);
  return text.starts_with(kMarkerOpen) && text.find(kMarkerClose) != std::string_view::npos;
}

bool is_own_text(std::string_view text) {
  if (opens_with_night_marker(text) || is_night_prompt(text) || is_hermes_goal(text) || is_chat_prompt(text)) {
    return true;
  }
  // A Hermes task's body, or any other form that carries the contract whole.
  return platform::collapse_white_space(text).find(kNoSideEffectsRule) != std::string::npos;
}

std::string without_own_rules(std::string_view text) {
  std::string collapsed = platform::collapse_white_space(text);
  for (auto at = collapsed.find(kNoSideEffectsRule); at != std::string::npos; at = collapsed.find(kNoSideEffectsRule, at)) {
    collapsed.erase(at, kNoSideEffectsRule.size());
  }
  return collapsed;
}

}  // namespace keldane::connectors::own_text
