// zq.conf read and rewritten, the settings view, and the dns-server file.
#include "agent/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/files_util.h"
#include "base/text.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zq::agent {
namespace {

using service::HopsMode;
using test::names_in;
using test::put;
using test::slurp;

// lstat counts a dangling symlink or a directory as present, which the checks for stray temp files
// rely on.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Masks to the permission bits so the 0600 checks ignore the file type; a stat failure is recorded
// as a test failure, not an abort.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Starts from the default settings so each expected row names only what differs from them.
RouterSettings with(std::function<void(RouterSettings&)> change) {
  RouterSettings s;
  change(s);
  return s;
}

// ---- the grammar ----

struct ParseCase {
  // Also used as the generated test name and by PrintTo, so it must be a valid test-name
  // identifier.
  const char* name;
  std::string text;
  RouterSettings want;
};

// Prints only the name, so a failure shows the row instead of a byte dump of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseSettings : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseSettings, ReadsTheFileAsTheUserMeantIt) {
  EXPECT_EQ(parse_settings(GetParam().text), GetParam().want) << GetParam().text;
}

// Keys and values match in any case, a '#' starts a comment only within the value, and lines
// without '=' are ignored. A second '=' makes the value unreadable. An unreadable or empty value
// keeps whatever an earlier line set, while a readable one replaces it. Dns presets are indices,
// such as 0 for automatic and 5 for the first row's preset.
INSTANTIATE_TEST_SUITE_P(
    Grammar, ParseSettings,
    ::testing::Values(
        ParseCase{"Empty", "", {}},
        ParseCase{"CommentAfterValue", "Dns = Quad9   # comment\n",
                  with([](auto& s) { s.dns = 5; })},
        ParseCase{"UnknownPresetKeepsTheEarlierOne", "Dns = quad9\ndns=custom\n",
                  with([](auto& s) { s.dns = 5; })},
        ParseCase{"AutomaticIsPresetZero", "Dns = quad9\nDNS = Automatic",
                  with([](auto& s) { s.dns = 0; })},
        ParseCase{"PresetNamesInAnyCase",
                  "dns = ADGUARD\nx = 1\ndns=cloudflaremalware\nDns=CloudflareFamily\n",
                  with([](auto& s) { s.dns = 4; })},
        ParseCase{"AdGuardFamily", "Dns = adguardfamily", with([](auto& s) { s.dns = 2; })},
        ParseCase{"ManualSticks", "Routing = manual\nRouting = auto\n", with([](auto& s) {
                    // Once a Routing line reads manual, a later auto line sets routing_auto
                    // without clearing manual.
                    s.manual = true;
                    s.routing_auto = true;
                  })},
        ParseCase{"AutoThenManual", "Routing = auto\nrouting = MANUAL\n", with([](auto& s) {
                    // The order does not matter: auto then manual leaves the same two flags set.
                    s.manual = true;
                    s.routing_auto = true;
                  })},
        ParseCase{"RoutingAutoAlone", "Routing = Auto",
                  with([](auto& s) { s.routing_auto = true; })},
        ParseCase{"HopsThreeIsAlwaysThree", "Hops = three\n",
                  with([](auto& s) { s.hops = HopsMode::AlwaysThree; })},
        ParseCase{"HopsLastReadableWins", "HOPS = SINGLE\nhops = always\nhops = two\n",
                  with([](auto& s) { s.hops = HopsMode::Always; })},
        ParseCase{"HopsAutomatic", "  hops\t=\tAutomatic  ",
                  with([](auto& s) { s.hops = HopsMode::Automatic; })},
        ParseCase{"AutoSwitchOffWords", "AutoSwitch = no",
                  with([](auto& s) { s.auto_switch_off = true; })},
        ParseCase{"AutoSwitchBackOn", "autoswitch = 0\nAUTOSWITCH = Yes\nautoswitch = maybe", {}},
        ParseCase{"RotationOff", "PortRotation = FALSE",
                  with([](auto& s) { s.rotation_off = true; })},
        ParseCase{"RotationBackOn", "portrotation = off\nPortRotation = automatic", {}},
        ParseCase{"LinesWithoutEqualsAreIgnored", "Hops single\nDns quad9\nRouting manual\n", {}},
        ParseCase{"OnlyTheFirstEqualsSplits", "Hops = single = x\nDns = = quad9\n", {}},
        ParseCase{"HashInTheKeyIsPartOfIt", "#Dns = quad9\nDns # x = quad9\n", {}},
        ParseCase{"EmptyValue", "Dns = quad9\nDns =\nDns = # nothing\n",
                  with([](auto& s) { s.dns = 5; })},
        ParseCase{"CarriageReturns",
                  "Hops = always\r\nDns = adguardfamily\r\nPortRotation = off\r\nAutoSwitch = "
                  "off\r\r\nRouting = manual\r",
                  with([](auto& s) {
                    // "\r" is stripped, even a doubled one and a final one with no newline.
                    // "Routing = manual" alone sets manual without routing_auto.
                    s.hops = HopsMode::Always;
                    s.dns = 2;
                    s.rotation_off = true;
                    s.auto_switch_off = true;
                    s.manual = true;
                  })},
        ParseCase{"NoTrailingNewline", "Dns = adguard", with([](auto& s) { s.dns = 1; })}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- reading the file ----

TEST(ReadSettings, AnUnreadableFileGivesTheDefaults) {
  test_support::TempDir dir;
  // A missing file, a missing directory, invalid UTF-8 and a directory named zq.conf all give the
  // defaults. The invalid UTF-8 case drops its readable lines too.
  EXPECT_EQ(read_settings(dir.path(), false, false), RouterSettings{});  // missing
  EXPECT_EQ(read_settings(dir.file("no-such-dir"), false, false), RouterSettings{});

  put(dir.file("zq.conf"), "Dns = quad9\nHops = always\n\xff\xfe\n");  // not UTF-8
  EXPECT_EQ(read_settings(dir.path(), false, false), RouterSettings{});

  test_support::TempDir other;
  other.sub("zq.conf");  // a directory
  EXPECT_EQ(read_settings(other.path(), false, false), RouterSettings{});
}

TEST(ReadSettings, TheCommandLineFlagsWinOverTheFile) {
  test_support::TempDir dir;
  put(dir.file("zq.conf"), "Routing = auto\nAutoSwitch = yes\nDns = quad9\n");
  const RouterSettings plain = read_settings(dir.path(), false, false);
  EXPECT_FALSE(plain.manual);
  EXPECT_FALSE(plain.auto_switch_off);
  EXPECT_EQ(plain.dns, 5);

  // The second argument forces manual, which also sets routing_auto, and the third forces
  // auto_switch_off; the file's Dns is still read.
  const RouterSettings forced = read_settings(dir.path(), true, true);
  EXPECT_TRUE(forced.manual);
  EXPECT_TRUE(forced.routing_auto);
  EXPECT_TRUE(forced.auto_switch_off);
  EXPECT_EQ(forced.dns, 5);
}

// ---- patches ----

TEST(PatchToSettingLines, EveryMemberInTheFixedOrderWithTheStoredSpelling) {
  Patch p;
  p.dns = "QUAD9";
  p.auto_switch = false;
  p.network_aware = true;
  p.rotation = "Off";
  p.hops = "Three";
  p.remote_location = true;  // not a zq.conf line
  // Lines always come in the order Hops, PortRotation, Routing, AutoSwitch, Dns, with values
  // rewritten to the table's spelling ("Three" becomes always_three). network_aware maps to a
  // Routing line.
  auto lines = patch_to_setting_lines(p);
  ASSERT_TRUE(lines.has_value());
  const std::vector<SettingLine> want{{"Hops", "always_three"},
                                      {"PortRotation", "off"},
                                      {"Routing", "auto"},
                                      {"AutoSwitch", "false"},
                                      {"Dns", "quad9"}};
  EXPECT_EQ(*lines, want);

  Patch q;
  q.network_aware = false;
  q.auto_switch = true;
  q.dns = "adguardFAMILY";
  const std::vector<SettingLine> want_q{
      {"Routing", "manual"}, {"AutoSwitch", "true"}, {"Dns", "adGuardFamily"}};
  EXPECT_EQ(patch_to_setting_lines(q).value(), want_q);
  // An empty patch yields no lines, not an error.
  EXPECT_TRUE(patch_to_setting_lines(Patch{}).value().empty());
}

TEST(PatchToSettingLines, MembersThatDoNotReadAreBadRequests) {
  // There is no trimming or comment stripping, so a value with spaces, '#' or a newline is refused
  // and cannot add a second line. One bad member fails the whole patch, even beside a good one.
  const std::vector<Patch> bad{
      {.hops = "two"},
      {.hops = ""},
      {.hops = " single"},
      {.rotation = "on"},
      {.rotation = ""},
      {.dns = "cloudflare-family"},
      {.dns = ""},
      {.dns = "custom"},
      {.dns = "quad9 "},
      {.dns = "quad9#"},
      {.dns = "quad9\nHops=always"},
      {.hops = "single", .dns = "nope"},
  };
  for (const Patch& p : bad) {
    auto lines = patch_to_setting_lines(p);
    ASSERT_FALSE(lines.has_value())
        << p.hops.value_or("") << "|" << p.rotation.value_or("") << "|" << p.dns.value_or("");
    EXPECT_EQ(settings_error_word(lines.error()), "bad_request");
  }
}

// The first line whose key matches, in any case and with leading spaces, becomes "Key = value",
// and later matches are dropped. Other lines keep their bytes, including "\r\n", and keys not
// found are appended in list order.
TEST(RewriteSettings, ReplacesAtTheFirstOccurrenceDropsLaterOnesAndKeepsTheRest) {
  const std::string old =
      "# my router\r\n"
      "hops = single\n"
      "Custom = thing # mine\n"
      "\n"
      " HOPS=always\n"
      "no equals here\n"
      "Dns = quad9";
  const std::vector<SettingLine> lines{
      {"Hops", "automatic"}, {"PortRotation", "off"}, {"Dns", "adGuard"}};
  EXPECT_EQ(rewrite_settings(old, lines),
            "# my router\r\n"
            "Hops = automatic\n"
            "Custom = thing # mine\n"
            "\n"
            "no equals here\n"
            "Dns = adGuard\n"
            "PortRotation = off\n");
  // Nothing to apply: every line stays, each ending in one "\n"; no blank line grows at the end.
  EXPECT_EQ(rewrite_settings("a = 1\nb\n", {}), "a = 1\nb\n");
  EXPECT_EQ(rewrite_settings("a = 1", {}), "a = 1\n");
  EXPECT_EQ(rewrite_settings("", {{"Dns", "quad9"}}), "Dns = quad9\n");
}

// ---- applying a patch ----

struct ApplyCase {
  const char* name;
  std::optional<std::string> before;  // zq.conf; none: no file
  Patch patch;
  // Passed both to apply_settings and to the later settings_view, so the flags shape both views.
  SettingsFlags flags;
  std::optional<std::string> error;       // the error word, or none for a view
  std::optional<std::string> after;       // zq.conf afterwards; none: no file
  std::optional<std::string> dns_server;  // none: no file afterwards
  std::string view;                       // the view on disk afterwards, as JSON
};

void PrintTo(const ApplyCase& c, std::ostream* os) { *os << c.name; }

class ApplySettings : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(ApplySettings, RewritesOnlyWhatThePatchOwns) {
  const ApplyCase& c = GetParam();
  test_support::TempDir dir;
  // No file is written when `before` is empty, which tests the path where zq.conf does not exist
  // yet.
  if (c.before) put(dir.file("zq.conf"), *c.before);

  auto got = apply_settings(dir.path(), c.flags, c.patch);
  if (c.error) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(settings_error_word(got.error()), *c.error);
  } else {
    ASSERT_TRUE(got.has_value()) << settings_error_word(got.error());
    // The returned view must equal the one read from disk afterwards, so a refused patch still
    // leaves disk and view consistent.
    EXPECT_EQ(json::dump_sorted_line(settings_view_json(*got)), c.view);
  }
  EXPECT_EQ(json::dump_sorted_line(settings_view_json(settings_view(dir.path(), c.flags))), c.view);

  EXPECT_EQ(exists(dir.file("zq.conf")), c.after.has_value());
  if (c.after) {
    EXPECT_EQ(slurp(dir.file("zq.conf")), *c.after);
    // The mode is checked only when the text changed, since only a rewrite is expected to set
    // 0600.
    if (c.after != c.before) {
      EXPECT_EQ(mode_of(dir.file("zq.conf")), 0600u);
    }
  }
  EXPECT_EQ(exists(dir.file("dns-server")), c.dns_server.has_value());
  if (c.dns_server) {
    EXPECT_EQ(slurp(dir.file("dns-server")), *c.dns_server);
    EXPECT_EQ(mode_of(dir.file("dns-server")), 0600u);
  }
  // No row touches remote_location in a way that leaves the marker, and no temporary file may be
  // left behind.
  EXPECT_FALSE(exists(dir.file("remote-location-off")));
  EXPECT_FALSE(exists(dir.file(".zq.conf.tmp")));
}

// The view when no file and no flags change anything.
const std::string kDefaultView =
    R"({"auto_switch":true,"dns":"automatic","hops":"automatic","network_aware":true,)"
    R"("remote_available":true,"remote_location":true,"rotation":"automatic"})";

// A refused patch writes nothing, not even its valid members. An unavailable remote location
// refuses the patch and shows remote_available false. Switching network awareness off with no Hops
// line shows single. The flags override what was written, in the view only. Replacing Dns drops
// the old line's comment but keeps the other lines' "\r\n". Only non-automatic Dns values produce
// a dns-server file.
INSTANTIATE_TEST_SUITE_P(
    Rows, ApplySettings,
    ::testing::Values(
        ApplyCase{"HopsThree",
                  std::nullopt,
                  {.hops = "three"},
                  {},
                  std::nullopt,
                  "Hops = always_three\n",
                  std::nullopt,
                  R"({"auto_switch":true,"dns":"automatic","hops":"always_three",)"
                  R"("network_aware":true,"remote_available":true,"remote_location":true,)"
                  R"("rotation":"automatic"})"},
        ApplyCase{"RotationOff",
                  "# mine\n",
                  {.rotation = "Off"},
                  {},
                  std::nullopt,
                  "# mine\nPortRotation = off\n",
                  std::nullopt,
                  R"({"auto_switch":true,"dns":"automatic","hops":"automatic",)"
                  R"("network_aware":true,"remote_available":true,"remote_location":true,)"
                  R"("rotation":"off"})"},
        ApplyCase{"RepeatedKeyCollapsesAtItsFirstLine",
                  "hops = single\n# keep me\nhops = single\n",
                  {.hops = "automatic"},
                  {},
                  std::nullopt,
                  "Hops = automatic\n# keep me\n",
                  std::nullopt,
                  kDefaultView},
        ApplyCase{"HyphenatedDnsIsABadRequest",
                  "Hops = always\n",
                  {.hops = "single", .dns = "cloudflare-family"},
                  {},
                  "bad_request",
                  "Hops = always\n",
                  std::nullopt,
                  R"({"auto_switch":true,"dns":"automatic","hops":"always",)"
                  R"("network_aware":true,"remote_available":true,"remote_location":true,)"
                  R"("rotation":"automatic"})"},
        ApplyCase{"RemoteLocationNotAvailable",
                  std::nullopt,
                  {.hops = "single", .dns = "quad9", .remote_location = true},
                  {.remote_location = false},
                  "not_available",
                  std::nullopt,
                  std::nullopt,
                  R"({"auto_switch":true,"dns":"automatic","hops":"automatic",)"
                  R"("network_aware":true,"remote_available":false,"remote_location":false,)"
                  R"("rotation":"automatic"})"},
        ApplyCase{"Quad9WritesTheDnsServerFile",
                  "Custom = 1\r\nDns = adguard # old\n",
                  {.dns = "Quad9"},
                  {},
                  std::nullopt,
                  "Custom = 1\r\nDns = quad9\n",
                  "9.9.9.9\n",
                  R"({"auto_switch":true,"dns":"quad9","hops":"automatic",)"
                  R"("network_aware":true,"remote_available":true,"remote_location":true,)"
                  R"("rotation":"automatic"})"},
        ApplyCase{"AutomaticDnsLeavesNoDnsServerFile",
                  "Dns = quad9\n",
                  {.dns = "automatic"},
                  {},
                  std::nullopt,
                  "Dns = automatic\n",
                  std::nullopt,
                  kDefaultView},
        ApplyCase{"NetworkAwareOffWithoutHopsShowsSingle",
                  "Routing = auto\n",
                  {.network_aware = false, .auto_switch = false},
                  {},
                  std::nullopt,
                  "Routing = manual\nAutoSwitch = false\n",
                  std::nullopt,
                  R"({"auto_switch":false,"dns":"automatic","hops":"single",)"
                  R"("network_aware":false,"remote_available":true,"remote_location":true,)"
                  R"("rotation":"automatic"})"},
        ApplyCase{"FlagsWinInTheView",
                  "Routing = manual\nAutoSwitch = false\n",
                  {.network_aware = true, .auto_switch = true},
                  {.manual = true, .no_auto_switch = true},
                  std::nullopt,
                  "Routing = auto\nAutoSwitch = true\n",
                  std::nullopt,
                  R"({"auto_switch":false,"dns":"automatic","hops":"single",)"
                  R"("network_aware":false,"remote_available":true,"remote_location":true,)"
                  R"("rotation":"automatic"})"},
        ApplyCase{"EveryMemberAppendedInPatchOrder",
                  "x=1",
                  {.hops = "ALWAYS",
                   .rotation = "automatic",
                   .network_aware = true,
                   .dns = "cloudflareMalware",
                   .auto_switch = true,
                   .remote_location = true},
                  {},
                  std::nullopt,
                  "x=1\nHops = always\nPortRotation = automatic\nRouting = auto\n"
                  "AutoSwitch = true\nDns = cloudflareMalware\n",
                  "1.1.1.2\n",
                  R"({"auto_switch":true,"dns":"cloudflareMalware","hops":"always",)"
                  R"("network_aware":true,"remote_available":true,"remote_location":true,)"
                  R"("rotation":"automatic"})"},
        ApplyCase{"EmptyPatchChangesNothing",
                  "hops = single\n",
                  {},
                  {},
                  std::nullopt,
                  "hops = single\n",
                  std::nullopt,
                  R"({"auto_switch":true,"dns":"automatic","hops":"single",)"
                  R"("network_aware":true,"remote_available":true,"remote_location":true,)"
                  R"("rotation":"automatic"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ApplySettingsFiles, AZqConfThatIsADirectoryIsAnIoError) {
  test_support::TempDir dir;
  dir.sub("zq.conf");
  // The write fails with io and the directory stays as it was, so the view still reads the
  // defaults.
  auto got = apply_settings(dir.path(), {}, {.hops = "single"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(settings_error_word(got.error()), "io");
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("zq.conf")));
  EXPECT_EQ(json::dump_sorted_line(settings_view_json(settings_view(dir.path(), {}))),
            kDefaultView);
}

TEST(ApplySettingsFiles, AZqConfThatIsNotUtf8IsAnIoErrorAndKeepsItsBytes) {
  test_support::TempDir dir;
  put(dir.file("zq.conf"), "Hops = always\n\xc3\n");
  // Invalid UTF-8 is refused before anything is written: the bytes stay, and no dns-server file
  // appears despite the Dns member.
  auto got = apply_settings(dir.path(), {}, {.dns = "quad9"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(settings_error_word(got.error()), "io");
  EXPECT_EQ(slurp(dir.file("zq.conf")), "Hops = always\n\xc3\n");
  EXPECT_FALSE(exists(dir.file("dns-server")));
}

TEST(ApplySettingsFiles, AFailedWriteIsLoggedWithThePath) {
  test_support::TempDir dir;
  const std::string gone = dir.file("missing");  // the state directory itself is not there
  zq::testing::LogCapture logs;
  auto got = apply_settings(gone, {}, {.hops = "single"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(settings_error_word(got.error()), "io");
  // Exactly one warning names the full zq.conf path.
  EXPECT_EQ(logs.count(" WARN zq::agent::settings: could not write " + gone + "/zq.conf error="),
            1u);
}

TEST(ApplySettingsFiles, AnUnwritableDnsServerFileKeepsTheNewZqConf) {
  test_support::TempDir dir;
  dir.sub("dns-server/inside");  // a directory that neither rename nor unlink can replace
  zq::testing::LogCapture logs;
  // A non-empty directory named dns-server cannot be replaced. zq.conf is written first and keeps
  // its new text, yet the call still reports io.
  auto got = apply_settings(dir.path(), {}, {.hops = "always", .dns = "quad9"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(settings_error_word(got.error()), "io");
  EXPECT_EQ(slurp(dir.file("zq.conf")), "Hops = always\nDns = quad9\n");
  EXPECT_EQ(logs.count(" WARN zq::agent::settings: could not write dns-server error="), 1u);
  EXPECT_FALSE(exists(dir.file(".dns-server.tmp")));

  // Automatic removes the file instead of writing it; that fails here too and logs a second
  // warning, while zq.conf is still updated.
  got = apply_settings(dir.path(), {}, {.dns = "automatic"});  // removal fails as well
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(slurp(dir.file("zq.conf")), "Hops = always\nDns = automatic\n");
  EXPECT_EQ(logs.count(" WARN zq::agent::settings: could not write dns-server error="), 2u);
}

TEST(ApplySettingsFiles, TheRemoteLocationSwitchIsTheMarker) {
  test_support::TempDir dir;
  const std::string marker = dir.file("remote-location-off");
  // The switch lives only in the marker file: off creates it, on removes it, and neither writes
  // zq.conf.
  auto off = apply_settings(dir.path(), {}, {.remote_location = false});
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->remote_location);
  EXPECT_TRUE(off->remote_available);
  EXPECT_TRUE(exists(marker));
  EXPECT_FALSE(exists(dir.file("zq.conf")));  // no zq.conf line for it

  auto on = apply_settings(dir.path(), {}, {.remote_location = true});
  ASSERT_TRUE(on.has_value());
  EXPECT_TRUE(on->remote_location);
  EXPECT_FALSE(exists(marker));

  // Turning it off needs no --remote-location; turning it on does.
  auto off_flag =
      apply_settings(dir.path(), {.remote_location = false}, {.remote_location = false});
  ASSERT_TRUE(off_flag.has_value());
  EXPECT_FALSE(off_flag->remote_location);
  EXPECT_FALSE(off_flag->remote_available);
}

TEST(ApplySettingsFiles, AMarkerThatCannotBeWrittenIsLogged) {
  test_support::TempDir dir;
  dir.sub("remote-location-off/inside");
  zq::testing::LogCapture logs;
  // zq.conf is written before the marker, so it keeps the new Hops line even though the marker
  // fails.
  auto got = apply_settings(dir.path(), {}, {.hops = "single", .remote_location = false});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(settings_error_word(got.error()), "io");
  EXPECT_EQ(slurp(dir.file("zq.conf")), "Hops = single\n");
  EXPECT_EQ(logs.count(" WARN zq::agent::settings: could not record the remote location switch "
                       "error="),
            1u);
}

// ---- the dns-server file ----

TEST(DnsServerFile, EachPresetWritesItsFirstResolverAndAutomaticRemovesIt) {
  test_support::TempDir dir;
  const std::string path = dir.file("dns-server");
  // Presets 1–5 each write one address line. Index 0 and an absent preset remove the file, and
  // removing it twice in a row is not an error.
  const std::vector<std::pair<std::optional<uint8_t>, std::optional<std::string>>> rows{
      {1, "94.140.14.14\n"}, {2, "94.140.14.15\n"}, {3, "1.1.1.2\n"},
      {4, "1.1.1.3\n"},      {5, "9.9.9.9\n"},      {0, std::nullopt},
      {0, std::nullopt},     {5, "9.9.9.9\n"},      {std::nullopt, std::nullopt}};
  for (const auto& [preset, want] : rows) {
    // The writer takes a held StateFilesLock as a parameter, so each call here holds one for its
    // whole duration.
    const StateFilesLock held;
    ASSERT_TRUE(write_dns_server_file(held, dir.path(), preset).has_value());
    ASSERT_EQ(exists(path), want.has_value()) << int(preset.value_or(99));
    if (want) {
      EXPECT_EQ(slurp(path), *want);
      EXPECT_EQ(mode_of(path), 0600u);
    }
  }
  // After the final removal the directory is empty, with no temporary files left.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
}

TEST(DnsServerFile, OnlyPublicIpv4AddressesAreUsable) {
  const std::vector<std::pair<const char*, bool>> rows{
      {"9.9.9.9", true},         {"1.0.0.2", true},          {"240.0.0.1", true},
      {"172.32.0.1", true},      {"10.1.2.3", false},        {"172.16.0.1", false},
      {"172.31.255.255", false}, {"192.168.1.1", false},     {"169.254.0.1", false},
      {"224.0.0.1", false},      {"239.255.255.255", false}, {"255.255.255.255", false},
      {"127.0.0.53", false},     {"0.0.0.0", false},         {"2620:fe::fe", false},
      {"::ffff:9.9.9.9", false}};
  // Refused: private, link-local, multicast, loopback, zero, broadcast and every IPv6 form,
  // including an IPv4-mapped one. Addresses just outside the private block and in the block from
  // 240 upward are accepted.
  for (const auto& [text, usable] : rows) {
    const auto address = IpAddress::parse(text);
    ASSERT_TRUE(address.has_value()) << text;
    EXPECT_EQ(usable_dns_server(*address), usable) << text;
  }
}

TEST(DnsPresets, NamesFollowTheTable) {
  EXPECT_EQ(dns_preset_name(0), "automatic");
  EXPECT_EQ(dns_preset_name(1), "adGuard");
  EXPECT_EQ(dns_preset_name(5), "quad9");
  // An index past the table reads as "automatic".
  EXPECT_EQ(dns_preset_name(6), "automatic");
  // Every name reads back as its own index, in any case.
  for (size_t i = 0; i < kDnsPresets.size(); ++i) {
    // Lowercasing the name shows the parser ignores case, and that each index round-trips.
    EXPECT_EQ(parse_settings("Dns = " + ascii_lower(kDnsPresets[i].name)).dns, i);
  }
}

TEST(SettingsFlags, ComeFromTheUpOptions) {
  cli::UpCommand up;
  // The defaults are no manual routing, auto-switch on, and remote location on; the fields are in
  // the order manual, no_auto_switch, remote_location.
  EXPECT_EQ(SettingsFlags::of(up), (SettingsFlags{false, false, true}));
  up.manual = true;
  up.no_auto_switch = true;
  up.remote_location = false;
  EXPECT_EQ(SettingsFlags::of(up), (SettingsFlags{true, true, false}));
}

// ---- two writers at once ----

Patch nth_patch(unsigned k) {
  // The digits of k pick each member: k%4 for hops, (k/4)%2 for rotation, (k/8)%2 for network,
  // (k/16)%6 for dns and (k/96)%2 for auto-switch, which repeats every 192. For k = 100 that gives
  // single, off, network-aware, automatic and auto-switch off.
  static const char* const kHops[] = {"single", "automatic", "always", "three"};
  static const char* const kDns[] = {"automatic",         "adguard",          "ADGUARDFAMILY",
                                     "cloudflareMalware", "cloudflarefamily", "Quad9"};
  return {.hops = kHops[k % 4],
          .rotation = (k / 4) % 2 ? "off" : "Automatic",
          .network_aware = (k / 8) % 2 == 0,
          .dns = kDns[(k / 16) % 6],
          .auto_switch = (k / 96) % 2 == 0};
}

RouterSettings settings_of(const Patch& p) {
  // The settings a patch leaves when written into an empty file; value() throws if the patch were
  // refused.
  return parse_settings(rewrite_settings("", patch_to_setting_lines(p).value()));
}

// A directory in memory when the machine has one: the test is about interleaving, and two
// thousand synced renames on a disk take half a minute.
std::string memory_temp_base() {
  std::error_code ec;
  // An empty base when there is no /dev/shm.
  return std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "";
}

TEST(ApplySettingsConcurrency, TwoWritersNeverInterleave) {
  test_support::TempDir dir("zq-settings", memory_temp_base());
  ASSERT_FALSE(dir.path().empty());
  put(dir.file("zq.conf"), "# the user's own words\n");
  // Each thread applies 1000 patches.
  constexpr unsigned kSteps = 1000;

  std::set<std::vector<uint8_t>> produced;  // every setting a patch can leave
  // Hops presence is encoded separately, so no Hops line does not look like Single, and a missing
  // Dns becomes 99.
  const auto key_of = [](const RouterSettings& s) {
    return std::vector<uint8_t>{static_cast<uint8_t>(s.hops.has_value()),
                                static_cast<uint8_t>(s.hops.value_or(HopsMode::Single)),
                                s.manual,
                                s.routing_auto,
                                s.auto_switch_off,
                                s.rotation_off,
                                s.dns.value_or(99)};
  };
  // Collects every setting that any of the 2000 patches can leave.
  for (unsigned k = 0; k < 2 * kSteps; ++k) produced.insert(key_of(settings_of(nth_patch(k))));

  std::vector<std::string> failures[2];
  const auto writer = [&](unsigned t) {
    for (unsigned i = 0; i < kSteps; ++i) {
      // Thread 0 takes the even patches and thread 1 the odd ones, so each thread can tell its own
      // view from the other's.
      const Patch p = nth_patch(2 * i + t);
      auto view = apply_settings(dir.path(), {}, p);
      if (!view) {
        failures[t].push_back("apply failed");
        continue;
      }
      // The view was read back under the lock, so it is this patch's own.
      const RouterSettings mine = settings_of(p);
      // nth_patch always sets hops and dns, so both dereferences have values.
      if (view->dns != dns_preset_name(*mine.dns) || view->hops != hops_mode_word(*mine.hops))
        failures[t].push_back("view of another patch at step " + std::to_string(i));

      const std::string text = slurp(dir.file("zq.conf"));
      const RouterSettings now = parse_settings(text);
      // Whatever is on disk must parse to a setting that some single patch leaves.
      if (!produced.count(key_of(now))) failures[t].push_back("mixed settings: " + text);
      // Exactly the comment and one whole line per key.
      size_t lines = 0;
      for (size_t pos = 0; (pos = text.find('\n', pos)) != std::string::npos; ++pos) ++lines;
      // The comment line plus one line for each of the five keys makes 6 lines, with the comment
      // first and Hops right after it.
      if (lines != 6 || text.rfind("# the user's own words\nHops = ", 0) != 0 ||
          text.back() != '\n')
        failures[t].push_back("torn file: " + text);
    }
  };
  std::thread a(writer, 0u);
  std::thread b(writer, 1u);
  a.join();
  b.join();
  for (const auto& f : failures) {
    // The message, and so f.front(), is evaluated only when the list is not empty.
    EXPECT_TRUE(f.empty()) << f.size() << " failures, first: " << f.front();
  }
  const auto names = names_in(dir.path());
  // No temporary file may remain; dns-server is present only if the last patch applied chose a
  // non-automatic preset.
  EXPECT_TRUE(names == std::vector<std::string>{"zq.conf"} ||
              names == (std::vector<std::string>{"dns-server", "zq.conf"}))
      << ::testing::PrintToString(names);
}

}  // namespace
}  // namespace zq::agent
