/*
 * Tests the in-memory memory book. load_book parses text with a version header, key-tab-value
 * entries, a "~i" memo line, a bare single value or a legacy JSON object, and book_to_text writes
 * it back. update_book returns a result code and prunes or evicts entries to stay within the caps.
 * Further tests cover own_book_line and is_book_key. A randomized round trip requires that written
 * text loads back to an equal book and the same text.
 */
#include "strategy/memory_book.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

namespace zq::strategy {
namespace {

// Day 20000 plus one hour, so day 20000 is today.
constexpr uint64_t kNow = uint64_t{20000} * 86400 + 3600;  // day 20000

using Entries = std::vector<std::pair<std::string, std::string>>;

// version, newer and memo default to what a plain version-1 book gives, so most rows state only a
// name, text and entries.
struct LoadCase {
  LoadCase(const char* n, std::string t, Entries e, uint32_t v = 1, bool nw = false,
           std::optional<std::string> m = std::nullopt)
      : name(n),
        text(std::move(t)),
        entries(std::move(e)),
        version(v),
        newer(nw),
        memo(std::move(m)) {}
  const char* name;
  std::string text;
  Entries entries;
  uint32_t version;
  bool newer;
  std::optional<std::string> memo;
};

// In the rows, the header counts only on the first line, and its version is trimmed. A version of
// 0, non-numeric text or a value too big for uint32 leaves version 1 and not newer. Any version
// above 1, such as 7 or 2, sets newer.
class LoadBook : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadBook, Loads) {
  const LoadCase& c = GetParam();
  MemoryBook book = load_book(c.text);
  EXPECT_EQ(book.entries, c.entries);
  EXPECT_EQ(book.version, c.version);
  EXPECT_EQ(book.newer, c.newer);
  EXPECT_EQ(book.improve_memo, c.memo);
}

// A valid start followed by 65536 bytes exceeds the size limit, and the row expects an empty book.
// Leading whitespace is not counted, as the row after it shows.
const std::string kOversized = "#quor-memory\t1\nzq\te2;c:g@1\n" + std::string(65536, 'x');

// A bare value line becomes key "zq", and e1 is rewritten as e2. A later line for a key wins and
// moves the key to the end, and a value that renders empty deletes it. Keys must be lowercase and
// at most 48 characters. Values are trimmed and normalised, and a value with a C0 or C1 control
// character is skipped. Legacy JSON prefers byNetworkType when it is an object, drops non-string
// values and bad keys, and orders rows by older day first, ties by key.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadBook,
    ::testing::Values(
        LoadCase{"empty", "", {}}, LoadCase{"whitespace", " \n\t\r\n ", {}},
        LoadCase{"oversized", kOversized, {}},
        LoadCase{"oversized_after_whitespace_only_counts_text",
                 std::string(70000, ' ') + "zq\te2;c:g@1\n",
                 {{"zq", "e2;c:g@1"}}},
        LoadCase{"header_and_entries",
                 "#quor-memory\t1\nzq\te2;c:g@1\nab\te2;c:h@2\n",
                 {{"zq", "e2;c:g@1"}, {"ab", "e2;c:h@2"}}},
        LoadCase{"crlf_tolerated", "#quor-memory\t1\r\nzq\te2;c:g@1\r\n", {{"zq", "e2;c:g@1"}}},
        LoadCase{"version_0", "#quor-memory\t0\nzq\te2;c:g@1\n", {{"zq", "e2;c:g@1"}}},
        LoadCase{"version_text", "#quor-memory\tnew\n", {}},
        LoadCase{"version_too_big", "#quor-memory\t4294967296\n", {}},
        LoadCase{"version_7", "#quor-memory\t7\nzq\te2;c:g@1\n", {{"zq", "e2;c:g@1"}}, 7, true},
        LoadCase{"version_2_trimmed", "#quor-memory\t 2 \n", {}, 2, true},
        LoadCase{"header_without_tab", "#quor-memory\nzq\te2;c:g@1\n", {{"zq", "e2;c:g@1"}}},
        LoadCase{"header_only_first_line", "zq\te2;c:g@1\n#quor-memory\t7\n", {{"zq", "e2;c:g@1"}}},
        LoadCase{"bare_e2", "e2;c:g@1;q:a/1/1@1\n", {{"zq", "e2;c:g@1;q:a/1/1@1"}}},
        LoadCase{"bare_e1", "  e1;c:h@9", {{"zq", "e2;c:h@9"}}},
        LoadCase{"bare_garbage_line", "e2;c:g@1;c:g@2", {}},
        LoadCase{"last_line_wins",
                 "zq\te2;c:g@1\nab\te2;c:g@2\nzq\te2;c:g@3\n",
                 {{"ab", "e2;c:g@2"}, {"zq", "e2;c:g@3"}}},
        LoadCase{"last_empty_line_deletes", "zq\te2;c:g@1\nzq\tjunk\n", {}},
        LoadCase{"bad_keys_skipped",
                 fmt::format("Zq\te2;c:g@1\n{}\te2;c:g@1\n{}\te2;c:g@2\nno tab\n\te2;c:g@3\n",
                             std::string(49, 'a'), std::string(48, 'a')),
                 {{std::string(48, 'a'), "e2;c:g@2"}}},
        LoadCase{"value_trimmed_and_normalised", "zq\t  e2;;c:g@01;  \n", {{"zq", "e2;c:g@1"}}},
        LoadCase{"control_char_value_skipped", "zq\te2;l:a\x01@1\nab\te2;l:b\xc2\x85@1\n", {}},
        LoadCase{"memo_line",
                 "#quor-memory\t1\n~i\t{\"s2_n\":1,\"s2_day\":5}\nzq\te2;c:g@1\n",
                 {{"zq", "e2;c:g@1"}},
                 1,
                 false,
                 "{\"s2_day\":5,\"s2_n\":1}"},
        LoadCase{"memo_array_form",
                 "~i\t[5,7201,1,[[\"ams\",1]]]\n",
                 {},
                 1,
                 false,
                 "{\"s2_day\":5,\"s2_last\":10800,\"s2_n\":1,\"left\":[[\"ams\",3600]]}"},
        LoadCase{"memo_empty_dropped", "~i\t{}\n", {}},
        LoadCase{"memo_garbage_dropped", "~i\t{\"s2_n\":300}\n", {}},
        LoadCase{
            "legacy_by_network_type",
            R"({"byNetworkType":{"wifi":"e2;c:g@5","cell":"e2;c:g@3","bad":7,"~i":"e2;c:g@1","Up":"e2;c:g@1"}})",
            {{"cell", "e2;c:g@3"}, {"wifi", "e2;c:g@5"}}},
        LoadCase{"legacy_top_level",
                 R"({"b":"e2;c:g@5","a":"e2;c:g@5","c":" e1;c:g@1 ","d":"x"})",
                 {{"c", "e2;c:g@1"}, {"a", "e2;c:g@5"}, {"b", "e2;c:g@5"}}},
        LoadCase{"legacy_by_network_type_not_object",
                 R"({"byNetworkType":1,"zq":"e2;c:g@2"})",
                 {{"zq", "e2;c:g@2"}}},
        LoadCase{"legacy_not_json", "{nope", {}}, LoadCase{"legacy_array", "[1]", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty book writes only the header; the memo line comes right after it, then the entries in
// stored order.
TEST(MemoryBook, WritesHeaderMemoAndEntries) {
  MemoryBook book;
  EXPECT_EQ(book_to_text(book), "#quor-memory\t1\n");
  book.improve_memo = "{\"s2_n\":1}";
  book.entries = {{"zq", "e2;c:g@1"}, {"ab", "e2;c:h@2"}};
  EXPECT_EQ(book_to_text(book), "#quor-memory\t1\n~i\t{\"s2_n\":1}\nzq\te2;c:g@1\nab\te2;c:h@2\n");
}

// code is update_book's return value and after is the whole text that book_to_text gives
// afterwards.
struct UpdateCase {
  const char* name;
  std::string before;
  std::string key;
  std::string value;
  uint8_t code;
  std::string after;
};

class UpdateBook : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(UpdateBook, Updates) {
  const UpdateCase& c = GetParam();
  MemoryBook book = load_book(c.before);
  EXPECT_EQ(update_book(book, c.key, c.value, kNow), c.code);
  EXPECT_EQ(book_to_text(book), c.after);
}

const std::string kH = "#quor-memory\t1\n";

// Codes in the rows are 255 for done, 0 for a refused key, 1 for a value over 4096 bytes, 2 for a
// newer book left untouched, and 3 for control characters or invalid UTF-8. For example, 8 + 4089
// is 4097 bytes and is refused, while 12 + 4084 is 4096 and is accepted, with the trailing
// semicolons normalised away. With today at 20000, another key dated 19969 (31 days) is pruned and
// 19970 (30 days) is kept; the updated key is kept even when stale.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateBook,
    ::testing::Values(
        UpdateCase{"new_entry", kH, "zq", "e2;c:g@20000", 255, kH + "zq\te2;c:g@20000\n"},
        UpdateCase{"replaces_and_moves_last", kH + "zq\te2;c:g@20000\nab\te2;c:g@20000\n", "zq",
                   " e2;c:h@20000 ", 255, kH + "ab\te2;c:g@20000\nzq\te2;c:h@20000\n"},
        UpdateCase{"empty_rendering_deletes", kH + "zq\te2;c:g@20000\n", "zq", "junk", 255, kH},
        UpdateCase{"key_refused", kH, "ZQ", "e2;c:g@20000", 0, kH},
        UpdateCase{"key_with_tab_refused", kH, "z\tq", "e2;c:g@20000", 0, kH},
        UpdateCase{"value_4097", kH, "zq", "e2;c:g@1" + std::string(4089, ';'), 1, kH},
        UpdateCase{"value_4096", kH, "zq", "e2;c:g@20000" + std::string(4084, ';'), 255,
                   kH + "zq\te2;c:g@20000\n"},
        UpdateCase{"newer_book", "#quor-memory\t7\nzq\te2;c:g@1\n", "zq", "e2;c:g@20000", 2,
                   "#quor-memory\t7\nzq\te2;c:g@1\n"},
        UpdateCase{"control_char", kH + "zq\te2;c:g@20000\n", "zq", "e2;l:a\x1b@20000", 3,
                   kH + "zq\te2;c:g@20000\n"},
        UpdateCase{"c1_control_char", kH, "zq", "e2;l:a\xc2\x9b@20000", 3, kH},
        UpdateCase{"not_utf8", kH, "zq", "e2;l:a\xff@20000", 3, kH},
        UpdateCase{"prunes_other_stale", kH + "ab\te2;c:g@19969\ncd\te2;c:g@19970\n", "zq",
                   "e2;c:g@20000", 255, kH + "cd\te2;c:g@19970\nzq\te2;c:g@20000\n"},
        UpdateCase{"keeps_own_stale", kH, "zq", "e2;c:g@10", 255, kH + "zq\te2;c:g@10\n"},
        UpdateCase{"memo_set", kH + "zq\te2;c:g@20000\n", "~i", R"({"s2_n":1,"s2_day":20000})", 255,
                   kH + "~i\t{\"s2_day\":20000,\"s2_n\":1}\nzq\te2;c:g@20000\n"},
        UpdateCase{"memo_empty_drops", kH + "~i\t{\"s2_n\":1}\n", "~i", "{}", 255, kH},
        UpdateCase{"memo_prunes_stale", kH + "ab\te2;c:g@100\n", "~i", "{}", 255, kH}),
    [](const auto& info) { return std::string(info.param.name); });

// Adding a 17th key removes the entry at the front, k00, so the count stays at 16 and the new key
// goes last.
TEST(MemoryBook, SeventeenthEntryEvictsTheFirst) {
  MemoryBook book;
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(update_book(book, fmt::format("k{:02}", i), "e2;c:g@20000", kNow), 255);
  }
  ASSERT_EQ(book.entries.size(), 16u);
  EXPECT_EQ(update_book(book, "zq", "e2;c:g@20000", kNow), 255);
  ASSERT_EQ(book.entries.size(), 16u);
  EXPECT_EQ(book.entries.front().first, "k01");
  EXPECT_EQ(book.entries.back().first, "zq");
}

// Each value holds over 3000 bytes of tags, so after eight keys the front entries k0 to k2 are
// evicted until the text is below kMaxBookText, leaving k3 to k7.
TEST(MemoryBook, EvictsOthersUntilTheTextIsBelowTheCap) {
  MemoryBook book;
  std::string tags = "e2;l:" + std::string(1000, 'a') + "@20000," + std::string(1000, 'b') +
                     "@20000," + std::string(1000, 'c') + "@20000";
  for (int i = 0; i < 8; ++i) ASSERT_EQ(update_book(book, fmt::format("k{}", i), tags, kNow), 255);
  EXPECT_LT(book_to_text(book).size(), kMaxBookText);
  EXPECT_EQ(book.entries.size(), 5u);
  EXPECT_EQ(book.entries.front().first, "k3");
  // The updated key itself is never evicted, even when it alone is near the cap.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(update_book(book, "zq", tags, kNow), 255);
  EXPECT_EQ(book.entries.back().first, "zq");
}

TEST(MemoryBook, OwnBookLine) {
  MemoryBook book = load_book(kH + "ab\te2;c:g@20000\nzq\te2;c:h@20000;u:5\n");
  // The own line is the "zq" entry; 31 days later it is stale and gives the empty line, as does a
  // book without "zq".
  EXPECT_EQ(book_line_text(own_book_line(book, kNow)), "e2;c:h@20000;u:5");
  EXPECT_EQ(own_book_line(book, kNow + uint64_t{31} * 86400), empty_book_line());
  EXPECT_EQ(own_book_line(load_book(kH + "ab\te2;c:g@20000\n"), kNow), empty_book_line());
}

// Accepted keys are 1 to 48 characters of lowercase letters, digits, '-', '.' and '_', plus the
// single tilde key "~i".
TEST(MemoryBook, IsBookKey) {
  EXPECT_TRUE(is_book_key("~i"));
  EXPECT_TRUE(is_book_key("zq"));
  EXPECT_TRUE(is_book_key("a-b.c_9"));
  EXPECT_TRUE(is_book_key(std::string(48, 'z')));
  EXPECT_FALSE(is_book_key(std::string(49, 'z')));
  EXPECT_FALSE(is_book_key(""));
  EXPECT_FALSE(is_book_key("~j"));
  EXPECT_FALSE(is_book_key("a b"));
  EXPECT_FALSE(is_book_key("Zq"));
}

// Random updates, about one in six to the memo, use entry days from 19990 to 20009. After each
// update the entry and text caps must hold.
TEST(MemoryBook, WrittenBooksLoadBackUnchanged) {
  std::mt19937_64 rng(31);
  for (int round = 0; round < 300; ++round) {
    MemoryBook book;
    int updates = static_cast<int>(rng() % 40);
    for (int i = 0; i < updates; ++i) {
      std::string key = rng() % 6 == 0 ? "~i" : fmt::format("n{}", rng() % 24);
      std::string value;
      if (key == "~i") {
        value = fmt::format(R"({{"s2_day":{},"s2_last":{},"s2_n":{},"left":[["p{}",{}]]}})",
                            rng() % 30000, rng(), rng() % 3, rng() % 9, rng() % 100000);
      } else {
        uint32_t day = 19990 + static_cast<uint32_t>(rng() % 20);
        value = fmt::format("e2;c:b@{}#{};l:{}@{};q:p{}/{}/{}@{}", day, rng() % 9,
                            std::string(rng() % 2000, 't'), day, rng() % 9, rng() % 500, rng() % 10,
                            day);
      }
      update_book(book, key, value, kNow);
      ASSERT_LE(book.entries.size(), kMaxBookEntries);
      ASSERT_LT(book_to_text(book).size(), kMaxBookText);
    }
    std::string text = book_to_text(book);
    // Checks both that the text reproduces itself and that the loaded book equals the one built by
    // updates.
    ASSERT_EQ(book_to_text(load_book(text)), text);
    ASSERT_EQ(load_book(text), book);
  }
}

}  // namespace
}  // namespace zq::strategy
