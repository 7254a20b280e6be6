#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "model/json/node.hpp"
#include "model/json/json.hpp"
#include "platform/bridge.hpp"

namespace keldane::app {

// Reads one command's camelCase arguments, one key at a time, in the command's own order.
// The first refusal is the call's answer, framed the way the page expects.
class CommandArgs {
 public:
  CommandArgs(std::string_view command, const json::Node& args, const platform::Invocation& call)
      : command_(command), args_(args), call_(call) {}

  Result<std::string> string(std::string_view key) const { return required<std::string>(key); }
  Result<double> number(std::string_view key) const { return required<double>(key); }
  // Absent when the key is left out or null.
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  // Tags and records (provider tags, the turn request) read with the record readers.
  template <class T>
  Result<T> read(std::string_view key) const {
    return required<T>(key);
  }
  Result<platform::ChannelSink> channel(std::string_view key) const;

 private:
  template <class T>
  Result<T> required(std::string_view key) const {
    const json::Node* node = args_.find(key);
    if (node == nullptr) return fail(missing(key));
    auto value = json::read_node<T>(*node);
    if (!value) return fail(invalid(key, value.error()));
    return std::move(*value);
  }

  std::string missing(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view reason) const;

  std::string_view command_;
  const json::Node& args_;
  const platform::Invocation& call_;
};

// A command's arguments are one object whose keys are distinct, as a record's fields are;
// otherwise the refusal names the command (and the repeated key).
Status check_argument_object(std::string_view command, const json::Node& args);

}  // namespace keldane::app
