#pragma once

// The texts this application writes into the outside tools' conversations: the night marker block,
// the night prompt with its contract, the Hermes goal command and the operator chat's turns. The
// tools keep them under the user's role, beside the user's own words; they are never the user's
// goal, evidence of one, a title or a side-effect signal. Their writers build them from the words
// below, so these readers keep knowing them however the rest of the texts is reworded.

#include <string>
#include <string_view>

namespace keldane::connectors::own_text {

// The night contract's fixed constraints, as every night prompt and Hermes task carries them.
inline constexpr std::string_view kContractConstraints =
    "기존 동작과 사용자의 관련 없는 변경을 보존할 것. 외부 메시지 전송, 게시, 배포, push, merge, 삭제, 구매, "
    "결제를 하지 말 것. 검증 근거 없이 완료라고 보고하지 말 것.";

// The rule inside the constraints that forbids acting outside the workspace: its words name the
// very side effects it forbids.
inline constexpr std::string_view kNoSideEffectsRule =
    "외부 메시지 전송, 게시, 배포, push, merge, 삭제, 구매, 결제를 하지 말 것.";
static_assert(kContractConstraints.find(kNoSideEffectsRule) != std::string_view::npos);

// The night marker block around a night run's id, ahead of its Claude fork's prompt.
inline constexpr std::string_view kNightMarkerOpen = "<keldane-night id=\"";
inline constexpr std::string_view kNightMarkerClose = "</keldane-night>";

// The night prompt: the goal heading on its first line, then each part of the contract under its
// own heading line.
inline constexpr std::string_view kNightGoalHeading = "Overnight goal";
inline constexpr std::string_view kNightOutcomeHeading = "Outcome";
inline constexpr std::string_view kNightVerificationHeading = "Verification";
inline constexpr std::string_view kNightConstraintsHeading = "Constraints";
inline constexpr std::string_view kNightBoundariesHeading = "Boundaries";
inline constexpr std::string_view kNightStopHeading = "Stop and report when";
inline constexpr std::string_view kNightReportHeading = "Morning report";

// The Hermes goal command: the command and the goal on the first line, then the contract's parts
// one a line, each after its key.
inline constexpr std::string_view kHermesGoalCommand = "/goal ";
inline constexpr std::string_view kHermesOutcomeKey = "outcome: ";
inline constexpr std::string_view kHermesConstraintsKey = "constraints: ";

// The operator chat, in English and Korean: the persona's first sentence opens a Claude turn's
// instructions; every turn's message opens with a framing line (with or without a time budget),
// then the labelled message two lines below it.
struct ChatBudgetFrame {
  std::string_view before;  // the hours go between
  std::string_view after;
};
inline constexpr std::string_view kChatPersonaEn = "You are Tamsel, the calm operator inside Keldane.";
inline constexpr std::string_view kChatPersonaKo = "당신은 Keldane의 차분하고 유능한 오퍼레이터 Tamsel다.";
inline constexpr std::string_view kChatPlainFrameEn = "This is an ordinary conversation with no time budget.";
inline constexpr std::string_view kChatPlainFrameKo = "시간 예산이 없는 일반 대화입니다.";
inline constexpr ChatBudgetFrame kChatBudgetFrameEn = {"Overnight mode is active with a ", "-hour budget."};
inline constexpr ChatBudgetFrame kChatBudgetFrameKo = {"야간 모드가 켜져 있고 시간 예산은 ", "시간입니다."};
inline constexpr std::string_view kChatUserLabelEn = "User: ";
inline constexpr std::string_view kChatUserLabelKo = "사용자: ";

enum class Kind {
  none,          // not the application's
  own,           // the application's
  night_marker,  // the application's, opening with the night marker block: only a night run's
                 // Claude fork receives it, so the turns before it in the same transcript are the
                 // parent's, copied into the fork
};

// Whether, and how, the text as a tool stored it (line breaks kept) is one the application wrote.
Kind kind_of(std::string_view text);

inline bool is_own_text(std::string_view text) { return kind_of(text) != Kind::none; }

// The text with white space collapsed and the application's own contract rules taken out, so that
// only the words around them are left to judge.
std::string without_own_rules(std::string_view text);

}  // namespace keldane::connectors::own_text
