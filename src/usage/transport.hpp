#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/process.hpp"
#include "usage/find_json.hpp"

// How the usage readers talk to the tools they run. Every error is the Korean text that the
// reader puts unchanged into its record of a missing reading.
namespace keldane::usage::transport {

inline constexpr platform::Duration kReplyLimit = std::chrono::seconds(30);
// The caller of a streaming exchange looks at its channel this often.
inline constexpr platform::Duration kPollSlice = std::chrono::milliseconds(250);

// The tool in its own process group, stdin and stdout on pipes (stdout taken in pieces by a reader
// thread), stderr to the null device, our environment and working folder.
Result<platform::ChildProcess> spawn_usage_command(const std::string& program,
                                                   const std::vector<std::string>& args);

// Writes `input`, closes stdin, and gives the tool's whole stdout once it has exited (its exit
// status is not looked at). Output is drained while the tool runs, so a chatty tool cannot stall
// on a full pipe; output past 4 MiB fails the exchange.
Result<std::string> run_one_shot(const std::string& program, const std::vector<std::string>& args,
                                 std::string_view input, platform::Duration limit = kReplyLimit);

struct StreamingOutput {
  std::string text;                  // the lines received, each followed by "\n"
  std::optional<json::Value> reply;  // the first object whose "id" is the integer 2, as find_json_value
};

// Writes `request` (whole JSON-RPC lines) at once and collects reply lines until one holds a JSON
// value whose "id" is the integer 2, the output ends, or `limit` has passed. The tool is killed
// either way. Every line is searched once; output past 4 MiB fails the exchange, as in the
// one-shot exchange (4 MiB itself is taken, whether or not its last byte is a line feed).
Result<StreamingOutput> run_streaming_protocol(const std::string& program, const std::vector<std::string>& args,
                                               std::string_view request, platform::Duration limit = kReplyLimit);

// The first object of the output that passes `test`, which must pass only objects that
// has_usage_reply_id passes: the reply found, when it passes; else the output is searched again,
// for a line can hold more than one object with id 2.
std::optional<json::Value> reply_passing(const StreamingOutput& output, const ValueTest& test);

// Kills the tool's process group and waits for the tool to end; never fails.
void terminate(platform::ChildProcess& child);

// The first path that names an existing regular file (symbolic links followed).
std::optional<std::string> first_existing(std::span<const std::string> paths);

}  // namespace keldane::usage::transport
