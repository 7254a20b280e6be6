#pragma once

// The texts this application writes into the outside tools' conversations: the night marker block,
// the night prompt with its contract, the Hermes goal command and the operator chat's turns. The
// tools keep them under the user's role, beside the user's own words; they are never the user's
// goal, evidence of one, a title or a side-effect signal.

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

// Whether the text, as a tool stored it (line breaks kept), is one the application wrote.
bool is_own_text(std::string_view text);

// Whether the text opens with the night marker block: only a night run's Claude fork receives it,
// so the turns before it in the same transcript are the parent's, copied into the fork.
bool opens_with_night_marker(std::string_view text);

// The text with white space collapsed and the application's own contract rules taken out, so that
// only the words around them are left to judge.
std::string without_own_rules(std::string_view text);

}  // namespace keldane::connectors::own_text
