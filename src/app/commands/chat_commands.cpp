// Chat and connection commands; they run on the task runtime.
#include "app/commands/answer.hpp"
#include "app/commands/commands.hpp"
#include "model/chat.hpp"

namespace keldane::app::commands {
namespace {

// The store commands answer the start-up failure text unchanged, after their arguments read.
Result<chat::ChatStore> opened_store(const AppState& state) {
  if (!state.store) return fail(state.store.error());
  return *state.store;
}

}  // namespace

Result<std::string> load_chat_providers(const CommandArgs&, AppState&) { return not_built("load_chat_providers"); }

Result<std::string> load_provider_connections(const CommandArgs&, AppState&) {
  return not_built("load_provider_connections");
}

Result<std::string> load_chat_models(const CommandArgs& args, AppState&) {
  KELDANE_TRY(args.read<model::ChatProvider>("provider"));
  return not_built("load_chat_models");
}

Result<std::string> load_operator_chat_sessions(const CommandArgs&, AppState& state) {
  const chat::ChatStore store = KELDANE_TRY(opened_store(state));
  return answer(store.list_sessions());
}

Result<std::string> load_operator_chat_session(const CommandArgs& args, AppState& state) {
  const std::string session_id = KELDANE_TRY(args.string("sessionId"));
  const chat::ChatStore store = KELDANE_TRY(opened_store(state));
  return answer(store.load_conversation(session_id));
}

Result<std::string> update_operator_chat_configuration(const CommandArgs& args, AppState& state) {
  const std::string session_id = KELDANE_TRY(args.string("sessionId"));
  const auto model = KELDANE_TRY(args.optional_string("model"));
  const auto effort = KELDANE_TRY(args.optional_string("effort"));
  const chat::ChatStore store = KELDANE_TRY(opened_store(state));
  return answer(store.update_configuration(session_id, model, effort));
}

Result<std::string> send_chat_message(const CommandArgs& args, AppState& state) {
  KELDANE_TRY(args.read<model::ChatTurnRequest>("request"));
  KELDANE_TRY(args.channel("onEvent"));
  KELDANE_TRY(opened_store(state));
  return not_built("send_chat_message");
}

}  // namespace keldane::app::commands
