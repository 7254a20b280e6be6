#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "model/json/codec.hpp"
#include "model/json/fields.hpp"
#include "model/json/node.hpp"
#include "model/json/parse.hpp"
#include "model/json/read_error.hpp"
#include "model/json/text_form.hpp"
#include "model/json/utf8.hpp"
#include "model/json/value.hpp"
#include "model/json/writer.hpp"

// The JSON forms of records, lists, tags and free values. T is anything with a Codec: a record, an
// enumeration, a tagged union, std::string, bool, integers, double, std::optional, std::vector, std::array,
// Value and SortedValue.
namespace keldane::json {

template <class T>
std::string to_compact(const T& value) {
  Writer writer(Layout::compact);
  Codec<T>::write(writer, value);
  return writer.take();
}

template <class T>
std::string to_pretty(const T& value) {
  Writer writer(Layout::pretty);
  Codec<T>::write(writer, value);
  return writer.take();
}

// False when some float inside is NaN or infinite; builders refuse such records, since the written
// forms would hold null where a number is required and the record could not be read back.
template <class T>
bool all_finite(const T& value) {
  Writer writer(Layout::compact);
  Codec<T>::write(writer, value);
  return !writer.saw_non_finite();
}

// Errors end with " at line L column C" (see ReadError for which position).
template <class T>
Result<T> read_text(std::string_view text) {
  auto node = parse(text);
  if (!node) return fail(std::move(node).error());
  auto value = Codec<T>::read(*node);
  if (!value) return fail(with_position(value.error()));
  return std::move(*value);
}

// For values that arrive already parsed (command arguments): errors carry no position.
template <class T>
Result<T> read_node(const Node& node) {
  auto value = Codec<T>::read(node);
  if (!value) return fail(std::move(value).error().message);
  return std::move(*value);
}

template <class T>
Result<T> read_value(const Value& value) {
  return read_node<T>(from_value(value));
}

}  // namespace keldane::json
