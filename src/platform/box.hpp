#pragma once

#include <filesystem>
#include <vector>

#include "base/replaceable.hpp"
#include "base/result.hpp"
#include "platform/process.hpp"

namespace keldane::platform {

enum class BindMode { ReadOnly, ReadWrite };

struct BoxBind {
  std::filesystem::path path{};  // absolute; seen at the same path inside
  BindMode mode = BindMode::ReadOnly;
};

enum class BoxNetwork { None, Shared };

// Whether programs in the box may make namespaces of their own, as a sandbox inside it does (Codex
// keeps its commands in one). What they hold there reaches nothing the box cannot already touch.
enum class NestedBoxes { Refused, Allowed };

// What a program in the box sees besides the system's program folders and the few files of /etc
// that programs need (read-only), an empty private /tmp, a minimal /proc and /dev: these paths and
// nothing else, with nothing writable outside /tmp and the writable binds. No home, its own PID
// and user namespaces, no capability whoever starts it (root included: then it keeps only what a
// file's owner may do), ended with its parent. A caller that needs more of the system binds it
// read-only.
struct Box {
  // A deeper path is mounted over a shallower one, whatever their order here, so a read-only
  // folder inside a writable one stays read-only (and the other way round). A path is seen both as
  // given and at its real path, and each bind shows through every spelling of a folder bound
  // around it: no spelling of a read-only path is writable. Where two binds name the same place
  // with different modes, read-only wins.
  std::vector<BoxBind> binds{};
  BoxNetwork network = BoxNetwork::None;
  NestedBoxes nested = NestedBoxes::Refused;
};

// The bubblewrap the box is made with; tests put a missing or refusing one in its place.
struct BoxProgram {
  std::string path = "/usr/bin/bwrap";
};
using ScopedBoxProgram = Replaceable<BoxProgram>::Scoped;

// `inner` rewritten to run in the box: the same program, arguments, working folder (which must
// lie in a bind), input, output and environment. Fails, and the caller must then run nothing,
// when the box cannot be had here: no bubblewrap, a kernel that refuses it, or a bind that is not
// an existing absolute path. The box ends with the thread that starts it, as ParentDeath::KillChild.
Result<ProcessSpec> boxed(const ProcessSpec& inner, const Box& box);

}  // namespace keldane::platform
