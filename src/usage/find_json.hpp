#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/json/value.hpp"

namespace keldane::usage::transport {

using ValueTest = std::function<bool(const json::Value&)>;

// Finds JSON objects in tool output that mixes them with other text (banners, log lines, several
// values on one line), reading every byte once, however the output is shaped.
//
// Outside a value, every "{" begins a candidate; the candidate is read as one strict JSON value
// (whatever follows it does not matter), and every object inside it is a candidate of its own. A
// candidate that breaks off (invalid, cut off, nested deeper than json::kMaxNesting) still offers
// the objects it completed before the fault, and the search goes on at the fault. A "{" inside a
// string of a value being read begins nothing: it could only begin an object without members.
class JsonValueFinder {
 public:
  explicit JsonValueFinder(ValueTest test);

  // `text` is the whole output so far: what earlier calls were given, and more after it. Only
  // whole lines are read; the rest waits for its line feed or for finish().
  void read(std::string_view text);
  // The output has ended: the rest is read, and a value still open is cut off.
  void finish(std::string_view text);

  // Some object read so far passes the test (as soon as that object is complete).
  bool found() const { return found_; }
  // The first passing object in text order (an outer object before the ones inside it), once the
  // candidate holding it has ended; nothing before that.
  const std::optional<json::Value>& answer() const { return answer_; }

 private:
  enum class Expect { value, value_or_close, key_or_close, key, colon, comma_or_close };
  struct Frame {
    json::Value* container = nullptr;
    std::string key;  // the member whose value comes next, in an object
  };

  void read_up_to(std::string_view text, std::size_t end);
  void start_candidate();
  // Reads one token at pos_; false when it does not fit the grammar where it stands.
  bool step(std::string_view text, std::size_t end);
  bool value(std::string_view text, std::size_t end);
  json::Value& place(json::Value value);
  bool open(json::Value container, Expect next);
  void close();
  // Ends the candidate, whole or broken off, and takes its first passing object as the answer.
  void settle();
  const json::Value* first_passing(const json::Value& value, int depth) const;

  ValueTest test_;
  std::size_t pos_ = 0;
  json::Value root_;
  std::vector<Frame> stack_;
  Expect expect_ = Expect::value;
  bool candidate_passed_ = false;
  bool found_ = false;
  std::optional<json::Value> answer_;
};

// The first passing object of the whole text, as above; an empty text or none that passes gives
// nothing.
std::optional<json::Value> find_json_value(std::string_view text, const ValueTest& test);

// The test of the streaming exchange: member "id" is the integer 2 (2.0 does not count). The
// usage request of both streaming tools carries id 2; their initialize request has id 1.
bool has_usage_reply_id(const json::Value& value);

}  // namespace keldane::usage::transport
