// Session record subcommands:
//   record-save FILE   reads a record text on standard input and replaces FILE with it, as the
//                      agent saves session.rec (the writing process of the crash tests)
//   record-load FILE   prints the record FILE holds, written again, or fails when it holds none
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "drivers/svcmodel.h"
#include "session/record.h"
#include "session/record_file.h"

namespace zq::svcmodel {
namespace {

int record_save(const Args& args) {
  if (args.size() != 1) {
    std::fputs("usage: svcmodel record-save FILE < TEXT\n", stderr);
    return 2;
  }
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (!session::parse_session_record(text)) {
    std::fputs("svcmodel: standard input holds no session record\n", stderr);
    return 1;
  }
  if (auto w = session::save_session_record_file(args[0], text); !w) {
    std::fprintf(stderr, "svcmodel: %s\n", w.error().c_str());
    return 1;
  }
  return 0;
}

int record_load(const Args& args) {
  if (args.size() != 1) {
    std::fputs("usage: svcmodel record-load FILE\n", stderr);
    return 2;
  }
  auto rec = session::read_session_record_file(args[0]);
  if (!rec) {
    std::fprintf(stderr, "svcmodel: no session record in %s\n", args[0].c_str());
    return 1;
  }
  std::printf("%s\n", session::write_session_record(*rec, rec->at).c_str());
  return 0;
}

const bool session_added = add_subcommands({
    {"record-save", "record-save FILE < TEXT", record_save},
    {"record-load", "record-load FILE", record_load},
});

}  // namespace
}  // namespace zq::svcmodel
