#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace keldane::platform {

enum class StdinError { Unreadable, TooLong };

// Standard input to its end. More than `cap` bytes is a refusal, never a cut: a worker must not act
// on half a request.
std::expected<std::string, StdinError> read_stdin_capped(std::size_t cap);

}  // namespace keldane::platform
