#include "chat/store_parts.hpp"

namespace keldane::chat::operator_chat {

std::string damage_text(std::string_view field, std::string_view detail) {
  // The readers' texts: "… not UTF-8" for broken characters, "… outside a..b" for a number the
  // store never writes; every other failure is a value of the wrong kind or shape.
  std::string text(field);
  if (detail.ends_with("not UTF-8")) {
    text += "의 글자가 깨져 읽을 수 없습니다 (";
  } else if (detail.find(", outside ") != std::string_view::npos) {
    text += "의 값이 범위를 벗어나 읽을 수 없습니다 (";
  } else {
    text += "의 형식이 맞지 않아 읽을 수 없습니다 (";
  }
  text += detail;
  text += ")";
  return text;
}

std::string message_place(std::size_t index) { return std::to_string(index + 1) + "번째 메시지"; }

}  // namespace keldane::chat::operator_chat
