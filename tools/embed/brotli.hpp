#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace keldane::embed {

// Compresses at the highest quality; build time is cheap, executable size is not.
Result<std::string> brotli_compress(std::string_view bytes);

}  // namespace keldane::embed
