// JSON reading for documents that come from outside. Built on nlohmann::json; adds a strict
// parse that refuses duplicate members and helpers that tell integers from floats.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace zq::json {

using Json = nlohmann::ordered_json;

struct ParseOptions {
  bool refuse_duplicates = false;
  size_t max_depth = 64;
};

// The error text names the byte offset and what was wrong.
tl::expected<Json, std::string> parse(std::string_view text, ParseOptions opts = {});

// Members read by type; nullopt when absent or of another type.
std::optional<int64_t> get_int(const Json& obj, std::string_view key);   // integers only
std::optional<uint64_t> get_uint(const Json& obj, std::string_view key);  // non-negative integers
std::optional<double> get_number(const Json& obj, std::string_view key);  // integer or float
std::optional<std::string> get_string(const Json& obj, std::string_view key);
std::optional<bool> get_bool(const Json& obj, std::string_view key);

// A value written as one compact line (no spaces), members in insertion order.
std::string dump_line(const Json& value);
// The same with the members of every object in ascending byte order of their names, the form of
// values the program builds itself (request bodies, capture lines).
std::string dump_sorted_line(const Json& value);

}  // namespace zq::json
