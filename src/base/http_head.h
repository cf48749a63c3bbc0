// An HTTP answer read as it arrives, for callers that only need its head and the size of its
// body: the head is kept up to the first blank line, within a cap the caller chooses, and every
// byte after it is counted, never kept, whatever the answer's framing says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zq {

class HttpHeadReader {
 public:
  explicit HttpHeadReader(size_t head_cap) : cap_(head_cap) {}

  // Takes the next bytes of the answer. Once the head overflowed, nothing more is taken.
  void feed(std::string_view bytes);

  // The head, its blank line included, once it ended within the cap.
  bool head_done() const { return head_done_; }
  // The head grew to the cap without its blank line: there is no answer to read.
  bool overflowed() const { return overflow_; }
  std::string_view head() const {
    return head_done_ ? std::string_view(head_) : std::string_view();
  }
  // Bytes after the blank line so far; 0 before the head ended.
  uint64_t body() const { return body_; }

 private:
  size_t cap_;
  std::string head_;
  bool head_done_ = false;
  bool overflow_ = false;
  uint64_t body_ = 0;
};

}  // namespace zq
