#pragma once

namespace keldane::chat {

// Per chat provider, the sign-in program that is running. Filled in with the sign-in work.
class ProviderAuthRegistry {};

}  // namespace keldane::chat
