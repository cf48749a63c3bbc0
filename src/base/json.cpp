#include "base/json.h"

#include <fmt/format.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <unordered_map>
#include <vector>

namespace zq::json {
namespace {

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
  Builder(Json& root, const ParseOptions& opts, const size_t& taken)
      : root_(root), opts_(opts), taken_(taken) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) {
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
    // The parser counts the byte it stopped on; the offset is of that byte, from 0.
    return fail(position > 0 ? position - 1 : 0, grammar_message(e.what()));
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json* value;
    std::unordered_map<std::string, size_t> index;  // objects: member name to position
    Json* slot;                                     // objects: where the next value goes
  };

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
  std::vector<Frame> stack_;
  size_t depth_ = 0;
  std::string error_;
};

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return nullptr;
  return &*it;
}

}  // namespace

tl::expected<Json, std::string> parse(std::string_view text, ParseOptions opts) {
  Json root;
  size_t taken = 0;
  Builder builder(root, opts, taken);
  CountingIterator first(text.data(), &taken);
  CountingIterator last(text.data() + text.size(), &taken);
  bool ok = false;
  try {
    ok = Json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    // Only allocation failure can get here; no exception leaves this library.
    return tl::unexpected(fmt::format("invalid JSON: {}", e.what()));
  }
  if (!ok) {
    if (builder.error().empty()) return tl::unexpected(std::string("invalid JSON"));
    return tl::unexpected(builder.error());
  }
  return root;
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
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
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
