// The lookups behind the daily token keys: the UTC day's window, the catalog's report and
// observation keys for a time or day, and the issuer's per-ticket records found by the hash of a
// ticket nonce. Day numbers are UTC days: Unix seconds divided by 86,400. Pure functions over
// values the caller holds; the key lists are iterated in place, never copied.
#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "service/catalog_policies.h"
#include "service/catalog_records.h"

namespace zq::service {

inline constexpr int64_t kSecondsPerDay = kDaySeconds;

// [day × 86,400, day × 86,400 + 86,400) in seconds, each bound saturating at the signed 64-bit
// limits instead of overflowing.
std::pair<int64_t, int64_t> day_window(int64_t day);

// The elements of a list that a predicate picks, in list order, each once. A view: the list
// must outlive it.
template <typename T>
class KeyMatches {
 public:
  using Pick = std::function<bool(const T&)>;

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    iterator() = default;
    reference operator*() const { return *it_; }
    pointer operator->() const { return &*it_; }
    iterator& operator++() {
      ++it_;
      skip();
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& o) const { return it_ == o.it_; }

   private:
    friend class KeyMatches;
    using Base = typename std::span<const T>::iterator;
    iterator(Base it, Base end, const Pick* pick) : it_(it), end_(end), pick_(pick) { skip(); }
    void skip() {
      while (it_ != end_ && !(*pick_)(*it_)) ++it_;
    }
    Base it_{};
    Base end_{};
    const Pick* pick_ = nullptr;
  };

  KeyMatches(std::span<const T> list, Pick pick) : list_(list), pick_(std::move(pick)) {}
  KeyMatches(const KeyMatches&) = delete;  // iterators point at pick_
  KeyMatches& operator=(const KeyMatches&) = delete;

  iterator begin() const { return iterator(list_.begin(), list_.end(), &pick_); }
  iterator end() const { return iterator(list_.end(), list_.end(), &pick_); }
  // The first match, or none.
  const T* first() const {
    auto it = begin();
    return it == end() ? nullptr : &*it;
  }

 private:
  std::span<const T> list_;
  Pick pick_;
};

// Each report key whose `id` equals `id` or whose validity [started_at, expires_at) holds `at`;
// either suffices.
KeyMatches<ReportKey> find_report_key(std::span<const ReportKey> keys, std::string_view id,
                                      int64_t at);

// Each observation key whose `id` equals `id` or whose (day, test cohort) pair equals the given
// pair; either suffices.
KeyMatches<ObsKey> find_obs_key(std::span<const ObsKey> keys, std::string_view id, uint32_t day,
                                bool test);

// What the issuer keeps per ticket it signed: the hex `id` is SHA-256 of the ticket's nonce.
struct NonceRecord {
  std::string id;
  std::string text;
  uint64_t value = 0;
  uint32_t last_day = 0;  // the last UTC day it serves; 0xFFFFFFFF never expires
  bool operator==(const NonceRecord&) const = default;
};

// The value and text of the first record whose id is the lowercase hex of `nonce_hash` and whose
// last day plus one (saturating) is at least `day`; none when no record qualifies. An id in
// capital hex never matches.
std::optional<std::pair<uint64_t, std::string>> find_by_nonce_hash(
    std::span<const NonceRecord> records, std::span<const uint8_t, 32> nonce_hash, uint32_t day);

}  // namespace zq::service
