#include "platform/shell.hpp"

namespace keldane::platform::shell {

// Used when the build leaves the GTK shell out.
Result<int> run(const ShellConfig&, CommandHandler) {
  return fail("this build has no desktop shell");
}

}  // namespace keldane::platform::shell
