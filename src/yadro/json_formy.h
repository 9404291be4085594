// The client's JSON: one value type and the three exact written forms of its files.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace talvo {

// Keys keep the order in which they were written or read: files and answer lines are written
// in a fixed key order, and a file rewritten by the client keeps the person's order.
using Json = nlohmann::ordered_json;

// Settings and login files: indented by one space per level, non-ASCII as is, ", "-free line ends,
// ": " between key and value. No trailing line feed (callers add it where the file wants it).
std::string json_s_otstupom(const Json& j);

// One-line records (history, the file stub's insertions): ", " between items, ": " between key and
// value, non-ASCII as is.
std::string json_stroka(const Json& j);

// Compact with non-ASCII escaped as \uXXXX (the address cache).
std::string json_szhato(const Json& j);

// Arrays and objects nested deeper than this are refused before parsing: every written form walks a
// value by recursion, and no file or answer of the client needs more than a few levels.
inline constexpr size_t GLUBINA_JSON = 64;

// Parses UTF-8 JSON text; throws std::runtime_error with a readable message on bad input, also for
// nesting deeper than GLUBINA_JSON.
Json json_razobrat(const std::string& tekst);

// A value in the literal form the journal uses: strings in single quotes ('no'), numbers, true/false
// as True/False, null as None, lists in square brackets.
std::string json_literal(const Json& j);

}  // namespace talvo
