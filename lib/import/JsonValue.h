// SPDX-License-Identifier: GPL-3.0-or-later
// Lenient reads from a parsed JSON document: a missing key or a value of another type
// gives the fallback, never an exception.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "Security.h"

namespace keyfern::import {

inline const nlohmann::json& JsonAt(const nlohmann::json& j, const char* key) {
  static const nlohmann::json null;
  if (!j.is_object()) return null;
  auto it = j.find(key);
  return it == j.end() ? null : *it;
}

// A string, or a number or bool written as text; "" for anything else.
inline std::string JsonText(const nlohmann::json& j) {
  if (j.is_string()) return j.get<std::string>();
  if (j.is_number_integer()) return std::to_string(j.get<long long>());
  if (j.is_number_unsigned()) return std::to_string(j.get<unsigned long long>());
  if (j.is_number_float()) return j.dump();
  if (j.is_boolean()) return j.get<bool>() ? "true" : "false";
  return {};
}

inline std::string JsonText(const nlohmann::json& j, const char* key) { return JsonText(JsonAt(j, key)); }

// Zeroes every string in a document (values and keys' values) before it is freed.
inline void WipeJson(nlohmann::json& j) {
  if (j.is_string()) {
    BurnString(j.get_ref<std::string&>());
  } else if (j.is_object() || j.is_array()) {
    for (auto& v : j) WipeJson(v);
  }
}

}  // namespace keyfern::import
