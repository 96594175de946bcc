#pragma once
// Strict JSON reading for the files the player keeps, and float forms for writing them.

#include <nlohmann/json.hpp>
#include <string_view>

#include "util/result.h"

namespace util {

// Parses one JSON value followed only by white space. Refuses a byte-order mark, invalid
// UTF-8, an object key given twice and nesting deeper than max_depth.
Result<nlohmann::ordered_json> parse_strict(std::string_view text, int max_depth = 128);

// The double whose shortest decimal form equals the float's shortest form, so that 0.1f is
// written "0.1" rather than "0.10000000149011612". Non-finite values pass through unchanged.
double f32_for_json(float f);

}  // namespace util
