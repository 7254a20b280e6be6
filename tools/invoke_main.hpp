#pragma once

#include <span>

#include "app/command_table.hpp"

namespace keldane::tools {

// keldane-invoke's whole run: one command through the window's table, with `extra` commands
// after the thirty (only a test build passes any). Answers the exit status for `main`.
int run_invoke(int argc, char** argv, std::span<const app::CommandSpec> extra);

}  // namespace keldane::tools
