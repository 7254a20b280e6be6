#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "model/json/json.hpp"

namespace keldane::app {

// A command's value in the compact form; an error string passes through unchanged.
template <class T>
Result<std::string> answer(const Result<T>& outcome) {
  if (!outcome) return fail(outcome.error());
  return json::to_compact(*outcome);
}

inline Result<std::string> answer_null() { return std::string("null"); }

// The answer of a command whose part of the application is not in this build yet.
Result<std::string> not_built(std::string_view command);

}  // namespace keldane::app
