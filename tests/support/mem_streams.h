// Memory streams for a command's standard input, output and error in tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/dispatch.h"

namespace zq::test {

class MemStreams {
 public:
  explicit MemStreams(const std::string& input = "") : input_(input) {
    // An empty input reads from /dev/null, giving end of file at once without calling fmemopen on
    // a zero-length buffer.
    io.in =
        input_.empty() ? std::fopen("/dev/null", "r") : fmemopen(input_.data(), input_.size(), "r");
    io.out = open_memstream(&out_buf_, &out_len_);
    io.err = open_memstream(&err_buf_, &err_len_);
  }
  // Closing the memstreams finalises out_buf_ and err_buf_, so the frees must come after the
  // fcloses.
  ~MemStreams() {
    std::fclose(io.in);
    std::fclose(io.out);
    std::fclose(io.err);
    std::free(out_buf_);
    std::free(err_buf_);
  }
  MemStreams(const MemStreams&) = delete;
  MemStreams& operator=(const MemStreams&) = delete;
  // fflush brings out_buf_ and out_len_ up to date, so each call returns everything written so
  // far.
  std::string out() {
    std::fflush(io.out);
    return std::string(out_buf_, out_len_);
  }
  std::string err() {
    std::fflush(io.err);
    return std::string(err_buf_, err_len_);
  }
  cli::Streams io;

 private:
  // Holds the buffer that io.in reads through fmemopen, so it must live as long as the stream.
  std::string input_;
  char* out_buf_ = nullptr;
  size_t out_len_ = 0;
  char* err_buf_ = nullptr;
  size_t err_len_ = 0;
};

}  // namespace zq::test
