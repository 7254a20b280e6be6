#pragma once

#include <string>

#include "base/result.hpp"
#include "model/json/json.hpp"

namespace keldane::model {

// Producers of records that hold floats (hours, scores, free parameters) call this before handing a
// record on. A NaN or infinity would be written as null where a number is required, so the record
// could be stored but never read back, and every fingerprint over it would be meaningless.
template <json::RecordType T>
Status check_finite(const T& record) {
  if (json::all_finite(record)) return {};
  return fail(std::string(json::Fields<T>::name) + " 기록에 유한하지 않은 숫자가 있어 만들지 않았습니다.");
}

}  // namespace keldane::model
