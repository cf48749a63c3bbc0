#include "base/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <unordered_map>
#include <vector>

namespace zq::json {
namespace {

// Integer literals beyond both 64-bit ranges are kept as a binary value, which no JSON text
// produces: the subtype gives the sign and the bytes are the literal's digits.
constexpr uint64_t kBigPositive = 1;
constexpr uint64_t kBigNegative = 2;

bool has_fraction_or_exponent(std::string_view lit) {
  return lit.find_first_of(".eE") != std::string_view::npos;
}

// The value of a number literal that nlohmann could not hold as a 64-bit integer.
Json literal_number(std::string_view lit) {
  if (has_fraction_or_exponent(lit)) return Json(std::strtod(std::string(lit).c_str(), nullptr));
  bool negative = !lit.empty() && lit.front() == '-';
  if (negative) lit.remove_prefix(1);
  return Json::binary(std::vector<uint8_t>(lit.begin(), lit.end()),
                      negative ? kBigNegative : kBigPositive);
}

// A literal that the grammar accepts as a number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_number_literal(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// A number literal that nlohmann's parser refuses because a double cannot hold it.
struct Overflow {
  size_t offset;
  std::string literal;
};

// Finds, outside strings, every number literal whose double value is not finite. Only called
// once the parser has refused one; the text is then parsed again with each of them written as
// "0" padded with blanks to the same length (so byte offsets stay), and the builder puts the
// literal's own value in their place.
std::vector<Overflow> find_overflows(std::string_view text) {
  std::vector<Overflow> found;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < text.size() &&
           std::string_view("0123456789+-.eE").find(text[i]) != std::string_view::npos)
      ++i;
    std::string lit(text.substr(start, i - start));
    if (is_number_literal(lit) && !std::isfinite(std::strtod(lit.c_str(), nullptr)))
      found.push_back(Overflow{start, std::move(lit)});
  }
  return found;
}

// Walks the text for the parser while counting the bytes it has taken, so that the checks we
// add on top of the grammar (duplicates, depth, range) can name where they failed.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, size_t* taken) : p_(p), taken_(taken) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++*taken_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  size_t* taken_;
};

// Builds the value from parser events, refusing what the grammar alone allows.
class Builder {
 public:
  Builder(Json& root, const ParseOptions& opts, const size_t& taken,
          const std::vector<Overflow>& overflows)
      : root_(root), opts_(opts), taken_(taken), overflows_(overflows) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) {
    if (is_overflow()) return put(literal_number(overflows_[next_overflow_++].literal));
    return put(Json(v));
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (is_overflow()) return put(literal_number(overflows_[next_overflow_++].literal));
    return put(Json(v));
  }
  bool number_float(Json::number_float_t v, const std::string& lit) {
    // An integer literal beyond 64 bits arrives here as a float; a literal read keeps it an
    // integer.
    if (opts_.literal && !has_fraction_or_exponent(lit)) return put(literal_number(lit));
    // A number too large for a double would become infinity, which JSON cannot write back.
    if (!std::isfinite(v)) return fail(number_offset(), "number out of range");
    return put(Json(v));
  }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return fail(last_offset(), "binary value"); }

  bool start_object(size_t) {
    if (!enter()) return false;
    Json* obj = place(Json(Json::value_t::object));
    stack_.push_back(Frame{obj, {}, nullptr});
    return true;
  }
  bool key(std::string& k) {
    Frame& f = stack_.back();
    auto& members = static_cast<Json::object_t::Container&>(f.value->get_ref<Json::object_t&>());
    if (opts_.literal && !opts_.refuse_duplicates) {
      members.emplace_back(k, Json());
      f.slot = &members.back().second;
      return true;
    }
    auto [it, fresh] = f.index.try_emplace(k, members.size());
    if (!fresh) {
      if (opts_.refuse_duplicates)
        return fail(last_offset(), fmt::format("duplicate member \"{}\"", printable(k)));
      // Without the refusal the last value wins, in the place of the first.
      f.slot = &members[it->second].second;
      return true;
    }
    members.emplace_back(k, Json());
    f.slot = &members.back().second;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(size_t) {
    if (!enter()) return false;
    Json* arr = place(Json(Json::value_t::array));
    stack_.push_back(Frame{arr, {}, nullptr});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    --depth_;
    return true;
  }
  bool parse_error(size_t position, const std::string&, const nlohmann::json::exception& e) {
    // 406: a number literal that a double cannot hold.
    if (e.id == 406) overflow_refused_ = true;
    // The parser counts the byte it stopped on; the offset is of that byte, from 0.
    return fail(position > 0 ? position - 1 : 0, grammar_message(e.what()));
  }

  const std::string& error() const { return error_; }
  bool overflow_refused() const { return overflow_refused_; }

 private:
  struct Frame {
    Json* value;
    std::unordered_map<std::string, size_t> index;  // objects: member name to position
    Json* slot;                                     // objects: where the next value goes
  };

  bool is_overflow() const {
    return next_overflow_ < overflows_.size() &&
           overflows_[next_overflow_].offset == number_offset();
  }

  bool enter() {
    if (++depth_ > opts_.max_depth)
      return fail(last_offset(), fmt::format("nested deeper than {} levels", opts_.max_depth));
    return true;
  }

  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.value->is_array()) {
      auto& arr = f.value->get_ref<Json::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    *f.slot = std::move(v);
    return f.slot;
  }

  bool put(Json v) {
    place(std::move(v));
    return true;
  }

  bool fail(size_t offset, std::string what) {
    if (error_.empty()) error_ = fmt::format("invalid JSON at byte {}: {}", offset, what);
    return false;
  }

  // The byte the parser took last (the end of a string or a bracket).
  size_t last_offset() const { return taken_ > 0 ? taken_ - 1 : 0; }
  // A number is seen only after the byte behind it has been read.
  size_t number_offset() const { return taken_ > 1 ? taken_ - 2 : 0; }

  static std::string printable(std::string_view s) {
    std::string out;
    for (char c : s.substr(0, 64)) {
      auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7f || c == '"' || c == '\\')
        out += fmt::format("\\x{:02x}", u);
      else
        out.push_back(c);
    }
    if (s.size() > 64) out += "...";
    return out;
  }

  // nlohmann's text starts with its own tags and line/column; keep only what was wrong.
  static std::string grammar_message(std::string_view what) {
    size_t colon = what.find(": ");
    if (what.rfind("[json.exception.parse_error", 0) == 0 && colon != std::string_view::npos)
      what.remove_prefix(colon + 2);
    return std::string(what);
  }

  Json& root_;
  const ParseOptions& opts_;
  const size_t& taken_;
  const std::vector<Overflow>& overflows_;
  size_t next_overflow_ = 0;
  std::vector<Frame> stack_;
  size_t depth_ = 0;
  std::string error_;
  bool overflow_refused_ = false;
};

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return nullptr;
  return &*it;
}

}  // namespace

namespace {

struct Attempt {
  tl::expected<Json, std::string> result;
  bool overflow_refused = false;
};

Attempt parse_once(std::string_view text, const ParseOptions& opts,
                   const std::vector<Overflow>& overflows) {
  Json root;
  size_t taken = 0;
  Builder builder(root, opts, taken, overflows);
  CountingIterator first(text.data(), &taken);
  CountingIterator last(text.data() + text.size(), &taken);
  bool ok = false;
  try {
    ok = Json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    // Only allocation failure can get here; no exception leaves this library.
    return {tl::unexpected(fmt::format("invalid JSON: {}", e.what()))};
  }
  if (!ok) {
    if (builder.error().empty()) return {tl::unexpected(std::string("invalid JSON"))};
    return {tl::unexpected(builder.error()), builder.overflow_refused()};
  }
  return {std::move(root)};
}

}  // namespace

tl::expected<Json, std::string> parse(std::string_view text, ParseOptions opts) {
  const std::vector<Overflow> none;
  Attempt first = parse_once(text, opts, none);
  if (first.result || !opts.literal || !first.overflow_refused) return std::move(first.result);
  // A literal read keeps such numbers: parse once more with them written as placeholders.
  std::vector<Overflow> overflows = find_overflows(text);
  if (overflows.empty()) return std::move(first.result);
  std::string patched(text);
  for (const auto& o : overflows) {
    patched[o.offset] = '0';
    std::fill_n(patched.begin() + static_cast<std::ptrdiff_t>(o.offset) + 1, o.literal.size() - 1,
                ' ');
  }
  return std::move(parse_once(patched, opts, overflows).result);
}

NumberClass number_class(const Json& v) {
  if (v.is_number_unsigned()) {
    return v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? NumberClass::Uint64
               : NumberClass::Int64;
  }
  if (v.is_number_integer()) return NumberClass::Int64;
  if (v.is_number_float()) return NumberClass::Float;
  if (v.is_binary() && v.get_binary().has_subtype()) {
    if (v.get_binary().subtype() == kBigPositive) return NumberClass::AboveUint64;
    if (v.get_binary().subtype() == kBigNegative) return NumberClass::BelowInt64;
  }
  return NumberClass::NotNumber;
}

bool is_number(const Json& v) { return number_class(v) != NumberClass::NotNumber; }

std::optional<int64_t> as_int64(const Json& v) {
  if (number_class(v) != NumberClass::Int64) return std::nullopt;
  return v.is_number_unsigned() ? static_cast<int64_t>(v.get<uint64_t>()) : v.get<int64_t>();
}

std::optional<uint64_t> as_uint64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0)
    return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

std::optional<double> as_double(const Json& v) {
  switch (number_class(v)) {
    case NumberClass::NotNumber:
      return std::nullopt;
    case NumberClass::AboveUint64:
    case NumberClass::BelowInt64: {
      const auto& digits = v.get_binary();
      std::string lit(digits.begin(), digits.end());
      double d = std::strtod(lit.c_str(), nullptr);
      return number_class(v) == NumberClass::BelowInt64 ? -d : d;
    }
    default:
      return v.get<double>();
  }
}

std::vector<const Json*> members_named(const Json& obj, std::string_view name) {
  std::vector<const Json*> out;
  if (!obj.is_object()) return out;
  for (const auto& [k, value] : obj.get_ref<const Json::object_t&>())
    if (k == name) out.push_back(&value);
  return out;
}

const Json* first_member(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  for (const auto& [k, value] : obj.get_ref<const Json::object_t&>())
    if (k == name) return &value;
  return nullptr;
}

const Json* last_member(const Json& obj, std::string_view name) {
  const Json* last = nullptr;
  if (!obj.is_object()) return nullptr;
  for (const auto& [k, value] : obj.get_ref<const Json::object_t&>())
    if (k == name) last = &value;
  return last;
}

size_t member_count(const Json& obj, std::string_view name) {
  size_t n = 0;
  if (!obj.is_object()) return 0;
  for (const auto& member : obj.get_ref<const Json::object_t&>())
    if (member.first == name) ++n;
  return n;
}

namespace {

template <typename Names>
bool any_repeated_in(const Json& obj, const Names& names) {
  if (!obj.is_object()) return false;
  for (std::string_view name : names)
    if (member_count(obj, name) > 1) return true;
  return false;
}

}  // namespace

bool any_repeated(const Json& obj, std::initializer_list<std::string_view> names) {
  return any_repeated_in(obj, names);
}

bool any_repeated(const Json& obj, const std::vector<std::string_view>& names) {
  return any_repeated_in(obj, names);
}

std::optional<int64_t> get_int(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

std::optional<uint64_t> get_uint(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) {
    auto i = v->get<int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<double> get_number(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (v == nullptr) return std::nullopt;
  return as_double(*v);
}

std::optional<std::string> get_string(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> get_bool(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::string dump_line(const Json& value) {
  // Strings built in code may hold bytes that are not UTF-8; they are written as U+FFFD instead
  // of throwing out of a logging or status path.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_sorted_line(const Json& value) {
  nlohmann::json sorted(value);
  return sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zq::json
