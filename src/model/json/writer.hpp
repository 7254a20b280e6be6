#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/json/text_buffer.hpp"

namespace keldane::json {

enum class Layout { compact, pretty };

// Streams JSON text in the compact form (no white space) or the pretty form (two spaces per level,
// "key": value, "{}" and "[]" for empty containers, no trailing space or newline).
// REQUIRES: calls form one well-nested value; inside an object every value follows a key().
class Writer {
 public:
  explicit Writer(Layout layout) : layout_(layout) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void string(std::string_view text);
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void floating(double value);  // not-finite values are written null
  void boolean(bool value);
  void null();

  // True once a not-finite float was handed to floating().
  bool saw_non_finite() const { return saw_non_finite_; }

  std::string take() { return out_.take(); }
  // The text written so far, valid until the next call.
  std::string_view view() const { return out_.view(); }
  // Ready for the next value, keeping the memory: for many small values written one by one.
  void clear() {
    out_.clear();
    frames_.clear();
    after_key_ = false;
    saw_non_finite_ = false;
  }

 private:
  struct Frame {
    bool object = false;
    std::size_t count = 0;
  };

  void before_value();
  void new_line();
  void close(char bracket);

  Layout layout_;
  TextBuffer out_;
  std::vector<Frame> frames_;
  bool after_key_ = false;
  bool saw_non_finite_ = false;
};

}  // namespace keldane::json
