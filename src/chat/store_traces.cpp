#include "chat/store_parts.hpp"
#include "model/json/json.hpp"

namespace keldane::chat::operator_chat {

Result<std::string> encode_traces(const std::vector<model::ChatToolTrace>& traces) {
  return json::to_compact(traces);
}

std::vector<model::ChatToolTrace> decode_traces(std::string_view text) {
  auto traces = json::read_text<std::vector<model::ChatToolTrace>>(text);
  if (!traces) return {};
  return std::move(*traces);
}

}  // namespace keldane::chat::operator_chat
