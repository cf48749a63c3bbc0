// JSON reading for documents that come from outside. Built on nlohmann::json; adds a strict
// parse that refuses duplicate members, a literal parse for service documents whose readers
// apply their own rules to repeated members and number classes, and helpers that tell integers
// from floats.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace zq::json {

using Json = nlohmann::ordered_json;

struct ParseOptions {
  bool refuse_duplicates = false;
  size_t max_depth = 64;
  // Reads the text as written, for documents whose readers decide for themselves what a
  // repeated member or an odd number means:
  // - every member is kept in document order, repeats included (find() gives the first; see
  //   members_named and friends); refuse_duplicates, when also set, still refuses them;
  // - an integer literal beyond both 64-bit ranges stays an integer with its sign (see
  //   number_class), never a float;
  // - a fraction or exponent beyond a double's range reads as an infinite double instead of
  //   refusing the text.
  // Such values may not write back as they were read, so this is for reading only.
  bool literal = false;
};

// The error text names the byte offset and what was wrong.
tl::expected<Json, std::string> parse(std::string_view text, ParseOptions opts = {});

// The class of a number as its literal was written. Integers within the signed or unsigned
// 64-bit range are nlohmann integers as always; the two "beyond" classes and infinite floats
// only come from a literal parse.
enum class NumberClass : uint8_t {
  NotNumber,
  Int64,        // an integer within the signed 64-bit range
  Uint64,       // an integer above the signed range, within the unsigned one
  AboveUint64,  // an integer literal above 18446744073709551615
  BelowInt64,   // an integer literal below -9223372036854775808
  Float,        // a literal with a fraction or an exponent; may be infinite
};
NumberClass number_class(const Json& v);
bool is_number(const Json& v);  // any of the classes above but NotNumber
// Values by class; nullopt for anything the type cannot hold exactly.
std::optional<int64_t> as_int64(const Json& v);    // Int64 only
std::optional<uint64_t> as_uint64(const Json& v);  // non-negative Int64, Uint64
// Any number as a double: integers converted (the beyond classes too, possibly to infinity),
// floats as read (possibly infinite).
std::optional<double> as_double(const Json& v);

// Repeated members, as a literal parse keeps them. On a value that is not an object these find
// nothing.
std::vector<const Json*> members_named(const Json& obj, std::string_view name);
const Json* first_member(const Json& obj, std::string_view name);
const Json* last_member(const Json& obj, std::string_view name);
size_t member_count(const Json& obj, std::string_view name);
// Whether any of the listed names occurs more than once.
bool any_repeated(const Json& obj, std::initializer_list<std::string_view> names);
bool any_repeated(const Json& obj, const std::vector<std::string_view>& names);

// Members read by type; nullopt when absent or of another type.
std::optional<int64_t> get_int(const Json& obj, std::string_view key);    // integers only
std::optional<uint64_t> get_uint(const Json& obj, std::string_view key);  // non-negative integers
std::optional<double> get_number(const Json& obj, std::string_view key);  // as_double
std::optional<std::string> get_string(const Json& obj, std::string_view key);
std::optional<bool> get_bool(const Json& obj, std::string_view key);

// A value written as one compact line (no spaces), members in insertion order.
std::string dump_line(const Json& value);
// The same with the members of every object in ascending byte order of their names, the form of
// values the program builds itself (request bodies, capture lines).
std::string dump_sorted_line(const Json& value);

}  // namespace zq::json
