#include <array>
#include <string>
#include <string_view>

#include "connectors/own_text.hpp"
#include "control_board/control_board.hpp"
#include "platform/unicode.hpp"

namespace keldane::control_board {

namespace {

constexpr std::array<std::string_view, 25> kKeywords = {
    "보내",   "전송",   "발송",    "배포",    "게시",     "삭제",   "결제",   "구매",  "업로드",
    "병합",   "공유",   "초대",    "취소",    "send",     "email",  "publish", "deploy", "delete",
    "payment", "purchase", "upload", "merge", "share", "invite", "cancel",
};

}  // namespace

bool may_have_external_side_effect(std::string_view text) {
  // The night contract forbids these very acts in their own words; only the words around it count.
  const std::string lowered = platform::to_lower(connectors::own_text::without_own_rules(text));
  for (std::string_view keyword : kKeywords) {
    if (lowered.find(keyword) != std::string::npos) return true;
  }
  return false;
}

}  // namespace keldane::control_board
