#pragma once

#include <string_view>

#include "model/json/value.hpp"
#include "model/usage.hpp"
#include "usage/context.hpp"

// The Grok subscription's credit usage, asked of the Grok agent over JSON-RPC 2.0 (the Agent
// Client Protocol) with the agent's own billing method.
namespace keldane::usage::grok {

inline constexpr const char* kSourceLabel = "Grok ACP billing";

// The vendor's extension method for the account's billing state; extension methods carry a
// leading underscore on the wire. Written as is: the agent does not unescape "\/" in method names.
inline constexpr std::string_view kBillingMethod = "_x.ai/billing";

// Never fails: every failure is a record of state unavailable.
model::ResourceBudget load(const Context& context);
model::ResourceBudget load();

// The two request lines, each ending in "\n".
std::string request_text();

// The record of a reply that holds "/result/config"; exposed for its own tests.
model::ResourceBudget read_reply(const json::Value& reply, const platform::Clock& clock);

}  // namespace keldane::usage::grok
