#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "chat/context.hpp"
#include "chat/provider_auth_registry.hpp"
#include "model/chat.hpp"

// Whether each chat provider's tool is installed and signed in, asked of the tools themselves
// (never by reading a credential), and the tools' own browser sign-in flows.
namespace keldane::provider_auth {

// Codex, then Claude, probed one after the other. Never fails: problems become messages.
std::vector<model::ProviderConnection> connections(const chat::ChatContext& context);
model::ProviderConnection codex_connection(const chat::ChatContext& context);
model::ProviderConnection claude_connection(const chat::ChatContext& context);
model::ProviderConnection connection(model::ChatProvider provider, const chat::ChatContext& context);

// The Claude Code command line.
std::optional<std::string> find_executable(const chat::ChatContext& context);

// Reads `claude auth status --json` output (a Claude account sign-in only); the output of a check
// that timed out is not read.
model::ProviderConnection claude_connection_from_status(const std::string& output, bool timed_out);

// The answer while a sign-in is in the browser.
model::ProviderLoginResult waiting(model::ChatProvider provider);

// Starts the tool's browser sign-in unless one is already running for the provider.
// REQUIRES: the registry's lock held.
Result<model::ProviderLoginResult> start_login(model::ChatProvider provider, chat::ProviderAuthRegistry& registry,
                                               const chat::ChatContext& context);

// The registry half of a poll, given the connection probed just before: connected, still waiting,
// or an error once the sign-in has ended, failed or run out of time.
// REQUIRES: the registry's lock held.
model::ProviderLoginResult finish_poll(model::ChatProvider provider, chat::ProviderAuthRegistry& registry,
                                       const model::ProviderConnection& probed, const chat::ChatContext& context);

// Probes the connection, then finish_poll. The probe can take seconds; callers that share the
// registry probe first without the lock and call finish_poll with it.
model::ProviderLoginResult poll_login(model::ChatProvider provider, chat::ProviderAuthRegistry& registry,
                                      const chat::ChatContext& context);

}  // namespace keldane::provider_auth
