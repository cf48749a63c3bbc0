#include "base/http_head.h"

#include <algorithm>

namespace zq {

namespace {
constexpr std::string_view kBlankLine = "\r\n\r\n";
}

void HttpHeadReader::feed(std::string_view bytes) {
  if (head_done_) {
    body_ += bytes.size();
    return;
  }
  if (overflow_) return;
  // The blank line may straddle two reads: search from just before the new bytes.
  const size_t from = head_.size() >= 3 ? head_.size() - 3 : 0;
  const size_t take = std::min(cap_ - head_.size(), bytes.size());
  head_.append(bytes.substr(0, take));
  const size_t at = head_.find(kBlankLine, from);
  if (at != std::string::npos) {
    const size_t end = at + kBlankLine.size();
    body_ = head_.size() - end + (bytes.size() - take);
    head_.resize(end);
    head_done_ = true;
    return;
  }
  if (head_.size() >= cap_) {
    overflow_ = true;
    head_.clear();
    head_.shrink_to_fit();
  }
}

}  // namespace zq
