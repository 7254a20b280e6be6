#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "model/json/json.hpp"

// Both helpers walk the records' JSON field tables, the same tables the writer uses, so a field
// added to a record reaches the TypeScript check without anyone listing it.
namespace keldane::testing {

namespace forms {

template <class T>
struct Optional : std::false_type {};
template <class T>
struct Optional<std::optional<T>> : std::true_type {};

template <class T>
struct List : std::false_type {};
template <class T, class A>
struct List<std::vector<T, A>> : std::true_type {};
template <class T, std::size_t N>
struct List<std::array<T, N>> : std::true_type {};

template <class T>
concept FreeValue = std::same_as<T, json::Value> || std::same_as<T, json::SortedValue>;

template <class T>
inline constexpr bool unknown_kind = false;

}  // namespace forms

enum class Nullables { present, absent };

// Builds a value with every field set. `pick` chooses the tag of each enumeration field and the
// alternative of each tagged union (modulo their number); a list of tags holds every tag, and every
// other list holds one element. With Nullables::absent every nullable field is left null.
class SampleMaker {
 public:
  SampleMaker(std::size_t pick, Nullables nullables) : pick_(pick), nullables_(nullables) {}

  // The most tags or alternatives that one field offered: the picks worth making.
  std::size_t widest() const { return widest_; }

  template <class T>
  void fill(T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
      value = "text";
    } else if constexpr (std::is_same_v<T, bool>) {
      value = true;
    } else if constexpr (json::EnumerationType<T>) {
      constexpr auto all = json::all_values<T>();
      widen(all.size());
      value = all[pick_ % all.size()];
    } else if constexpr (std::is_integral_v<T>) {
      value = std::is_signed_v<T> ? static_cast<T>(-7) : static_cast<T>(7);
    } else if constexpr (std::is_floating_point_v<T>) {
      value = 2.5;
    } else if constexpr (forms::FreeValue<T>) {
      value = T::parse(R"({"key":[1,2.5,"text",true,null,{}]})");
    } else if constexpr (forms::Optional<T>::value) {
      if (nullables_ == Nullables::absent) {
        value = std::nullopt;
      } else {
        typename T::value_type inner{};
        fill(inner);
        value = std::move(inner);
      }
    } else if constexpr (forms::List<T>::value) {
      fill_list(value);
    } else if constexpr (json::RecordType<T>) {
      std::apply([&](const auto&... field) { (fill(value.*(field.member)), ...); }, json::Fields<T>::list);
    } else if constexpr (json::TaggedUnionType<T>) {
      fill_union(value);
    } else {
      static_assert(forms::unknown_kind<T>, "a field kind the sample maker does not know");
    }
  }

 private:
  template <class T, class A>
  void fill_list(std::vector<T, A>& list) {
    if constexpr (json::EnumerationType<T>) {
      constexpr auto all = json::all_values<T>();
      list.assign(all.begin(), all.end());
    } else {
      list.resize(1);
      fill(list.front());
    }
  }

  template <class T, std::size_t N>
  void fill_list(std::array<T, N>& list) {
    for (T& item : list) fill(item);
  }

  template <class... Alternative>
  void fill_union(std::variant<Alternative...>& value) {
    widen(sizeof...(Alternative));
    const std::size_t chosen = pick_ % sizeof...(Alternative);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((I == chosen && (fill(value.template emplace<I>()), true)), ...);
    }(std::index_sequence_for<Alternative...>{});
  }

  void widen(std::size_t count) { widest_ = count > widest_ ? count : widest_; }

  std::size_t pick_;
  Nullables nullables_;
  std::size_t widest_ = 1;
};

// Writes TypeScript declarations of the JSON forms that the field tables declare: one type alias
// per record, "Core" followed by the record's name. Scalars map to their JSON types, nullable fields
// to "X | null", tags to the union of their string literals.
class TypeWriter {
 public:
  static constexpr std::string_view free_value = "CoreJson";

  TypeWriter() {
    out_ = "type CoreJson = null | boolean | number | string | CoreJson[] | { [key: string]: CoreJson };\n";
  }

  // The TypeScript type of T's JSON form, declaring the records it needs.
  template <class T>
  std::string type_of() {
    if constexpr (std::is_same_v<T, std::string>) {
      return "string";
    } else if constexpr (std::is_same_v<T, bool>) {
      return "boolean";
    } else if constexpr (json::EnumerationType<T>) {
      std::string out;
      for (std::string_view tag : json::tag_list<T>()) out += (out.empty() ? "" : " | ") + quoted(tag);
      return out;
    } else if constexpr (std::is_arithmetic_v<T>) {
      return "number";
    } else if constexpr (forms::FreeValue<T>) {
      return std::string(free_value);
    } else if constexpr (forms::Optional<T>::value) {
      return type_of<typename T::value_type>() + " | null";
    } else if constexpr (forms::List<T>::value) {
      return "(" + type_of<typename T::value_type>() + ")[]";
    } else if constexpr (json::RecordType<T>) {
      return declare_record<T>();
    } else if constexpr (json::TaggedUnionType<T>) {
      return declare_union(static_cast<T*>(nullptr));
    } else {
      static_assert(forms::unknown_kind<T>, "a field kind the type writer does not know");
    }
  }

  const std::string& declarations() const { return out_; }

  // Names that two different C++ types declared; each would hide the other.
  const std::vector<std::string>& clashes() const { return clashes_; }

 private:
  static std::string quoted(std::string_view text) { return json::to_compact(text); }

  // True when `name` is still to be declared for this type.
  bool claim(const std::string& name, std::type_index type) {
    const auto [at, inserted] = named_.try_emplace(name, type);
    if (!inserted && at->second != type) clashes_.push_back(name);
    return inserted;
  }

  template <class T>
  std::string declare_record() {
    const std::string name = "Core" + std::string(json::Fields<T>::name);
    if (!claim(name, typeid(T))) return name;
    std::string body;
    std::apply(
        [&](const auto&... field) {
          ((body += " " + quoted(field.name) + ": " +
                    type_of<typename std::remove_cvref_t<decltype(field)>::member_type>() + ";"),
           ...);
        },
        json::Fields<T>::list);
    out_ += "type " + name + " = {" + body + " };\n";
    return name;
  }

  template <class... Alternative>
  std::string declare_union(std::variant<Alternative...>*) {
    using Tags = json::UnionTags<std::variant<Alternative...>>;
    const std::string name = "Core" + std::string(Tags::name);
    if (!claim(name, typeid(std::variant<Alternative...>))) return name;
    std::string body;
    std::size_t index = 0;
    ((body += std::string(index == 0 ? "" : " | ") + "({ " + quoted(Tags::key) + ": " + quoted(Tags::names[index]) +
              " } & " + type_of<Alternative>() + ")",
      ++index),
     ...);
    out_ += "type " + name + " = " + body + ";\n";
    return name;
  }

  std::string out_;
  std::map<std::string, std::type_index> named_;
  std::vector<std::string> clashes_;
};

}  // namespace keldane::testing
