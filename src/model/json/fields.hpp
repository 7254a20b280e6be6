#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

// How a type declares its JSON form, once, next to its definition. Specialize at namespace
// `keldane` (or global) scope, after the type:
//
//   template <> struct json::Fields<model::Example> {
//     static constexpr std::string_view name = "Example";   // for "expected struct Example"
//     static constexpr auto list = json::fields(json::field("plan", &model::Example::plan),
//                                               json::field("score", &model::Example::score));
//   };
//   template <> struct json::Tags<model::Provider> {        // declaration order = enum order,
//     static constexpr std::array names = {"codex", ...};   // enumerators valued 0, 1, 2, ...
//   };
//   template <> struct json::DisplayNames<model::CapacityPool> {
//     static constexpr std::array names = {"ClaudeSubscription", ...};
//   };
//   template <> struct json::UnionTags<model::ChatEvent> {  // ChatEvent = std::variant<records...>
//     static constexpr std::string_view name = "ChatEvent";
//     static constexpr std::string_view key = "event";      // first key, holding the tag
//     static constexpr std::array names = {"session_created", ...};  // one per alternative, in order
//   };
namespace keldane::json {

template <class T>
struct Fields;
template <class E>
struct Tags;
template <class E>
struct DisplayNames;
template <class V>
struct UnionTags;

template <class Record, class Member>
struct Field {
  using member_type = Member;
  std::string_view name;
  Member Record::*member;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view name, Member Record::*member) {
  return {name, member};
}

template <class... Each>
constexpr std::tuple<Each...> fields(Each... each) {
  return std::tuple<Each...>(each...);
}

template <class T>
concept RecordType = requires { Fields<T>::list; };

template <class T>
concept EnumerationType = std::is_enum_v<T> && requires { Tags<T>::names; };

template <class T>
concept TaggedUnionType = requires {
  UnionTags<T>::key;
  UnionTags<T>::names;
};

template <EnumerationType E>
inline constexpr std::size_t tag_count = std::size(Tags<E>::names);

template <EnumerationType E>
constexpr std::array<std::string_view, tag_count<E>> tag_list() {
  std::array<std::string_view, tag_count<E>> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = Tags<E>::names[i];
  return out;
}

template <EnumerationType E>
constexpr std::string_view tag_of(E value) {
  const auto index = static_cast<std::size_t>(std::to_underlying(value));
  return index < tag_count<E> ? std::string_view(Tags<E>::names[index]) : std::string_view();
}

// The enumerator whose tag is exactly `text`.
template <EnumerationType E>
constexpr std::optional<E> from_tag(std::string_view text) {
  for (std::size_t i = 0; i < tag_count<E>; ++i) {
    if (std::string_view(Tags<E>::names[i]) == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Every enumerator in declaration order.
template <EnumerationType E>
constexpr std::array<E, tag_count<E>> all_values() {
  std::array<E, tag_count<E>> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<E>(i);
  return out;
}

template <class E>
  requires requires { DisplayNames<E>::names; }
constexpr std::string_view display_name(E value) {
  const auto index = static_cast<std::size_t>(std::to_underlying(value));
  return index < std::size(DisplayNames<E>::names) ? std::string_view(DisplayNames<E>::names[index])
                                                   : std::string_view();
}

}  // namespace keldane::json
