/*
 * Exercises verify_release in-process against Ed25519 keys and signatures made by the openssl
 * command line. Each Bed owns a scratch directory holding a fresh key pair, a signed release.json
 * with its .sig document, and a state directory. Tests adjust opts, call publish to write and sign
 * a document, then call check to get either the printed record or the refusal line. Together they
 * pin down the wording of each refusal and the fields and order of the accepted record. They also
 * show that the state directory is checked before any file is read, that the signature is checked
 * before any parsing, and that release_seq only moves up and is untouched by every refusal.
 */
#include "tools/verify_release.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "support/openssl_cli.h"
#include "tools/release_doc.h"

namespace zq::tools {
namespace {

using testing::ScratchDir;

// Fixed clock for every check; release_doc stamps it as issued_at, so age_days comes out 0 unless
// a test passes another now.
constexpr uint64_t kNow = 1'800'000'000;
// A well-formed digest of 64 lower-case hex characters; an upper-case digest of 'A's is refused
// further down.
const std::string kDigest(64, 'a');

// Returns a marker string for a directory, so comparing the seq file still works after a test
// replaces it with a directory.
std::string read_text(const std::string& path) {
  if (std::filesystem::is_directory(path)) return "(a directory)";
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A release document with one row, amd64/opkg, as the tests vary it.
std::string release_doc(uint64_t seq, const std::string& extra = "", const std::string& row = "") {
  // extra is spliced in right after min_safe, so it can add optional fields or repeat one; a
  // non-empty row replaces the whole amd64/opkg row.
  const std::string r =
      row.empty() ? R"({"current":{"version":"1.2.3","files":{"zq.ipk":")" + kDigest + R"("}}})"
                  : row;
  return R"({"seq":)" + std::to_string(seq) + R"(,"issued_at":)" + std::to_string(kNow) +
         R"(,"latest":"1.2.3","min_safe":"1.0")" + extra + R"(,"packages":{"amd64":{"opkg":)" + r +
         "}}}";
}

// A key made by openssl, documents signed by openssl, a state directory.
class Bed {
 public:
  // Each Bed makes a fresh key pair and points opts at its own release path, amd64, opkg and state
  // directory, which are the values the default release_doc row matches.
  Bed() {
    EXPECT_TRUE(dir_.run("openssl genpkey -algorithm ed25519 -out key.pem"));
    EXPECT_TRUE(dir_.run("openssl pkey -in key.pem -pubout -outform DER -out pub.der"));
    // The pinned key handed to verify_release is the base64 of the DER-encoded public key, not the
    // PEM file.
    key = base64_encode(dir_.read("pub.der"));
    ::mkdir(state().c_str(), 0700);
    opts.release = dir_.file("release.json");
    opts.arch = "amd64";
    opts.format = cli::PackageFormat::Opkg;
    opts.state = state();
  }

  std::string state() const { return dir_.file("state"); }
  std::string seq_file() const { return state() + "/release_seq"; }
  std::string file(const std::string& name) const { return dir_.file(name); }

  // Writes the document as release.json and its signature document as release.json.sig.
  void publish(const std::string& doc) {
    // The signature covers the bytes exactly as written, so a test that edits release.json
    // afterwards makes them disagree; publishing again re-signs.
    write_text(opts.release, doc);
    EXPECT_TRUE(
        dir_.run("openssl pkeyutl -sign -rawin -inkey key.pem -in release.json "
                 "-out sig.bin"));
    write_text(opts.release + ".sig", R"({"sig":")" + base64_encode(dir_.read("sig.bin")) + "\"}");
  }

  // The refusal line or the record.
  std::string check(uint64_t now = kNow) const {
    // On success this yields the record text; on failure it yields the error's line(), which lacks
    // the "zq: " prefix the binary prints.
    auto r = verify_release(opts, key, now);
    return r ? *r : r.error().line();
  }
  std::string check_doc(const std::string& doc, uint64_t now = kNow) {
    publish(doc);
    return check(now);
  }

  std::string key;
  cli::VerifyReleaseCommand opts;

 private:
  ScratchDir dir_;
};

// Parses an accepted record; if parsing fails, the test failure is recorded and an empty Json is
// returned so the field lookups still run.
json::Json record_of(const std::string& line) {
  auto j = json::parse(line);
  EXPECT_TRUE(j.has_value()) << line;
  return j ? *j : json::Json();
}

TEST(VerifyRelease, AcceptedReleasePrintsItsRecord) {
  Bed b;
  const std::string prev = R"(,"previous":{"version":"1.2.2","files":{"b.ipk":")" + kDigest +
                           R"(","a.ipk":")" + kDigest + R"("}})";
  const std::string row =
      R"({"current":{"version":"1.2.3","files":{"zq.ipk":")" + kDigest + R"("}})" + prev + "}";
  // The previous row lists b.ipk before a.ipk, yet the expected record prints a.ipk first, so file
  // names come out sorted; the optional fields sit between min_safe and current.
  const std::string out =
      b.check_doc(release_doc(3, R"(,"revoked_keys":["k1"],"cutover_notice":"soon")", row));
  EXPECT_EQ(out, R"({"arch":"amd64","format":"opkg","seq":3,"issued_at":1800000000,)"
                 R"("age_days":0,"stale":false,"latest":"1.2.3","min_safe":"1.0",)"
                 R"("revoked_keys":["k1"],"cutover_notice":"soon",)"
                 R"("current":{"version":"1.2.3","files":{"zq.ipk":")" +
                     kDigest + R"("}},"previous":{"version":"1.2.2","files":{"a.ipk":")" + kDigest +
                     R"(","b.ipk":")" + kDigest + R"("}}})");
  // No seq file existed before, so accepting seq 3 creates it holding the number and a newline.
  EXPECT_EQ(read_text(b.seq_file()), "3\n");
}

TEST(VerifyRelease, RefusalsLeaveReleaseSeqUnchanged) {
  // A key of the right length that only a curve-point check can refuse.
  const std::string not_point = [] {
    std::vector<uint8_t> der = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    der.push_back(2);  // y = 2 has no x on the curve
    der.resize(44, 0);
    return base64_encode(der);
  }();
  // One byte short of the 44-byte DER key built above.
  const std::string short_key = base64_encode(std::vector<uint8_t>(43, 1));
  // One byte short of a 64-byte Ed25519 signature, wrapped in the same JSON shape publish writes.
  const std::string sig63 = R"({"sig":")" + base64_encode(std::vector<uint8_t>(63, 1)) + "\"}";
  const std::string upper(64, 'A');

  // tweak runs after publishing and after the seq file is set to 5, to damage the key, signature,
  // document, options or state; cases with nullptr rely on the document alone.
  const struct Case {
    const char* name;
    std::string doc;
    std::string want;
    std::function<void(Bed&)> tweak;
  } cases[] = {
      {"empty key", release_doc(9), "release.no_key: this build pins no router-release key",
       [](Bed& b) { b.key = ""; }},
      {"43-byte key", release_doc(9), "release.no_key: this build pins no router-release key",
       [&](Bed& b) { b.key = short_key; }},
      {"key not a point", release_doc(9), "release.no_key: this build pins no router-release key",
       [&](Bed& b) { b.key = not_point; }},
      {"63-byte sig", release_doc(9),
       "release.sig_malformed: the signature file is not a signature",
       [&](Bed& b) { write_text(b.opts.release + ".sig", sig63); }},
      {"array sig", release_doc(9), "release.sig_malformed: the signature file is not a signature",
       [&](Bed& b) {
         auto s = read_text(b.opts.release + ".sig");
         // s is {"sig":"…"}; substr(7, size - 8) keeps the quoted value, so the file becomes a
         // JSON array holding the signature string.
         write_text(b.opts.release + ".sig", "[" + s.substr(7, s.size() - 8) + "]");
       }},
      {"sig not UTF-8", release_doc(9),
       "release.sig_malformed: the signature file is not a signature",
       [](Bed& b) { write_text(b.opts.release + ".sig", "{\"sig\":\"\xff\"}"); }},
      {"changed byte", release_doc(9),
       "release.sig_invalid: the signature does not match the pinned key",
       [](Bed& b) {
         auto d = read_text(b.opts.release);
         // Turns the first 1.2.3 into 2.2.3 after signing, a one-byte change the signature must
         // catch.
         d[d.find("1.2.3")] = '2';
         write_text(b.opts.release, d);
       }},
      {"key given twice", release_doc(9, R"(,"seq":9)"),
       "release.malformed: release: duplicate field `seq`", nullptr},
      {"trailing text", release_doc(9) + "x", "release.malformed: ", nullptr},
      {"seq wrong type", R"({"seq":"9"})",
       "release.malformed: seq: expected an unsigned 64-bit "
       "integer",
       nullptr},
      {"rollback", release_doc(4), "release.seq_rollback: seq 4 is lower than the accepted 5",
       nullptr},
      {"bad revoked", release_doc(9, R"(,"revoked_keys":["ok","-bad"])"),
       "release.malformed: bad revoked key id -bad", nullptr},
      {"unknown arch", release_doc(9), "release.unknown_arch: no row for architecture mips",
       [](Bed& b) { b.opts.arch = "mips"; }},
      {"unknown format", release_doc(9), "release.unknown_format: no row for format apk",
       [](Bed& b) { b.opts.format = cli::PackageFormat::Apk; }},
      {"upper-case digest",
       release_doc(9, "", R"({"current":{"version":"1","files":{"zq.ipk":")" + upper + "\"}}}"),
       "release.malformed: current: bad sha256 for zq.ipk", nullptr},
      {"no files", release_doc(9, "", R"({"current":{"version":"1","files":{}}})"),
       "release.malformed: current: no files", nullptr},
      {"bad previous",
       release_doc(9, "",
                   R"({"current":{"version":"1","files":{"a":")" + kDigest +
                       R"("}},"previous":{"version":" x",)"
                       R"("files":{"a":")" +
                       kDigest + "\"}}}"),
       "release.malformed: previous: bad version  x", nullptr},
      {"damaged seq", release_doc(9),
       "release.state: {seq} is damaged; remove it only if you accept resetting rollback "
       "protection",
       [](Bed& b) { write_text(b.seq_file(), "seven\n"); }},
      {"unreadable seq", release_doc(9), "release.state: {seq}: Is a directory",
       [](Bed& b) {
         ::unlink(b.seq_file().c_str());
         ::mkdir(b.seq_file().c_str(), 0700);
       }},
      {"files not a map", release_doc(9, "", R"({"current":{"version":"1","files":[]}})"),
       "release.malformed: packages.amd64.opkg.current.files: expected an object", nullptr},
      {"missing release", release_doc(9), "release.io: {release}: No such file or directory",
       [](Bed& b) { b.opts.release = b.file("nothing.json"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bed b;
    b.publish(c.doc);
    // An accepted seq of 5 is below the documents' 9 and above the rollback case's 4, so only the
    // rollback row is refused for its number.
    write_text(b.seq_file(), "5\n");
    if (c.tweak) c.tweak(b);
    // Taken after tweak, so cases that damage the seq file compare against their own damaged
    // content.
    const std::string before = read_text(b.seq_file());
    std::string want = c.want;
    // Expected lines name this Bed's paths, which differ on every run, so the first {seq} or
    // {release} mark is replaced with the real path.
    for (auto [mark, value] : {std::pair{std::string("{seq}"), b.seq_file()},
                               std::pair{std::string("{release}"), b.opts.release}})
      if (size_t at = want.find(mark); at != std::string::npos)
        want.replace(at, mark.size(), value);
    const std::string out = b.check();
    // A document that does not parse carries the reader's own message.
    if (want == "release.malformed: ")
      EXPECT_TRUE(out.starts_with(want) && out.size() > want.size()) << out;
    else
      EXPECT_EQ(out, want);
    // Every refusal, whatever stage rejects it, must leave the seq file byte-for-byte as it was.
    EXPECT_EQ(read_text(b.seq_file()), before);
  }
}

TEST(VerifyRelease, MissingStateDirectoryIsReportedBeforeAnyFileIsRead) {
  Bed b;
  b.opts.state = b.file("absent");
  b.opts.release = b.file("unreadable.json");  // never opened
  // No file exists at the release path, so getting a state refusal instead of release.io shows the
  // state directory is checked first; an absent directory also gets the mount hint.
  EXPECT_EQ(b.check(), "release.state: " + b.opts.state +
                           " is not a directory (the state directory must be mounted)");
  write_text(b.file("plain"), "");
  b.opts.state = b.file("plain");
  // A plain file at the state path is refused with the same opening, checked here by prefix only.
  EXPECT_TRUE(b.check().starts_with("release.state: " + b.opts.state + " is not a directory"));
}

TEST(VerifyRelease, ReleaseFileIsReadUpToOneMebibyte) {
  Bed b;
  std::string doc = release_doc(1);
  // Pads with trailing spaces, which JSON allows after the value, to exactly kReleaseCap bytes, so
  // the size limit is tested on its own.
  doc.append(kReleaseCap - doc.size(), ' ');
  ASSERT_EQ(doc.size(), kReleaseCap);
  EXPECT_TRUE(b.check_doc(doc).starts_with("{\"arch\"")) << b.check();
  // One byte over the cap; publish re-signs, so the refusal is for size alone, and the message
  // states the cap as 1048576 bytes.
  doc.push_back(' ');
  b.publish(doc);
  EXPECT_EQ(b.check(), "release.malformed: " + b.opts.release + ": larger than 1048576 bytes");
}

TEST(VerifyRelease, NothingIsParsedBeforeTheSignaturePasses) {
  // Documents that would trouble a careless reader, signed by the key and then tampered with.
  for (const std::string& doc : {std::string(100'000, '[') + std::string(100'000, ']'),
                                 R"({"seq":1,"latest":")" + std::string(1'000'000, 'x') + "\"}"}) {
    // Deep nesting and a string of a million characters both fit under the size cap, so only the
    // signature check stands between them and the parser.
    Bed b;
    b.publish(doc);
    std::string d = read_text(b.opts.release);
    // Neither document has 'x' as its second byte, so both get '{' there, which breaks the
    // signature without changing the size.
    d[1] = d[1] == 'x' ? 'y' : '{';
    write_text(b.opts.release, d);
    // The answer must be sig_invalid rather than a depth or parse error, which shows verification
    // comes before parsing.
    EXPECT_EQ(b.check(), "release.sig_invalid: the signature does not match the pinned key");
  }
}

TEST(VerifyRelease, ReleaseSeqIsStoredOnlyWhenHigher) {
  Bed b;
  // Seq 0 is accepted while no seq file exists, and it does not create one.
  EXPECT_TRUE(b.check_doc(release_doc(0)).starts_with("{"));
  EXPECT_FALSE(std::filesystem::exists(b.seq_file()));
  EXPECT_TRUE(b.check_doc(release_doc(7)).starts_with("{"));
  EXPECT_EQ(read_text(b.seq_file()), "7\n");
  struct stat before {};
  ASSERT_EQ(::stat(b.seq_file().c_str(), &before), 0);
  // The stored counter is written with mode 0600.
  EXPECT_EQ(before.st_mode & 07777, 0600u);

  ::usleep(20'000);
  // The 20 ms pause would make any rewrite show as a new mtime; an equal seq 7 must keep the same
  // inode and timestamps, so nothing is written.
  EXPECT_TRUE(b.check_doc(release_doc(7)).starts_with("{"));
  struct stat after {};
  ASSERT_EQ(::stat(b.seq_file().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

  EXPECT_EQ(b.check_doc(release_doc(6)),
            "release.seq_rollback: seq 6 is lower than the accepted 7");
  // Spaces around the stored number are still read as 7.
  write_text(b.seq_file(), " 7 \n");
  EXPECT_TRUE(b.check_doc(release_doc(7)).starts_with("{"));
  EXPECT_EQ(b.check_doc(release_doc(6)),
            "release.seq_rollback: seq 6 is lower than the accepted 7");
  // The largest uint64 value is accepted and stored in full.
  EXPECT_TRUE(b.check_doc(release_doc(18446744073709551615u)).starts_with("{"));
  EXPECT_EQ(read_text(b.seq_file()), "18446744073709551615\n");
}

TEST(VerifyRelease, PlantedLinkAtTheTemporaryIsNotFollowed) {
  Bed b;
  const std::string target = b.file("target");
  write_text(target, "keep\n");
  // Plants a symlink at the temporary name the writer uses inside the state directory; the write
  // must refuse rather than follow it to target.
  ASSERT_EQ(::symlink(target.c_str(), (b.state() + "/.release_seq.tmp").c_str()), 0);
  const std::string out = b.check_doc(release_doc(7));
  // The refusal names the seq file, target keeps its text, and no seq file appears.
  EXPECT_TRUE(out.starts_with("release.state: " + b.seq_file() + ": ")) << out;
  EXPECT_EQ(read_text(target), "keep\n");
  EXPECT_FALSE(std::filesystem::exists(b.seq_file()));
}

TEST(VerifyRelease, VersionsAndRows) {
  const std::string cur =
      R"({"current":{"version":"1.2.3","files":{"zq.ipk":")" + kDigest + R"("}})";
  // Repeated keys inside packages, formats and files resolve to the later one, while a repeated
  // field such as version is refused as a duplicate.
  const struct {
    std::string doc;
    std::string want;  // a record key and its expected value, or a refusal line
  } cases[] = {
      {release_doc(1, "", cur + R"(,"previous":null})"), R"("previous":null)"},
      {release_doc(1, "", cur + "}"), R"("previous":null)"},
      {release_doc(1), R"("revoked_keys":[],"cutover_notice":null)"},
      {R"({"seq":1,"issued_at":1,"latest":"1.2 3","min_safe":"1.0","packages":{}})",
       "release.malformed: latest or min_safe is not a version"},
      {R"({"seq":1,"issued_at":1,"latest":"1.2.3","min_safe":"-1.0","packages":{}})",
       "release.malformed: latest or min_safe is not a version"},
      // The later of a repeated architecture, format or file counts.
      {R"({"seq":1,"issued_at":1,"latest":"1","min_safe":"1","packages":{"amd64":{"apk":)" + cur +
           R"(}},"amd64":{"opkg":)" + cur + "}}}}",
       R"("current":{"version":"1.2.3")"},
      {R"({"seq":1,"issued_at":1,"latest":"1","min_safe":"1","packages":{"amd64":{"opkg":)" + cur +
           R"(},"opkg":{"current":{"version":"2","files":{"f":")" + std::string(64, 'b') +
           R"(","f":")" + kDigest + "\"}}}}}}",
       R"("current":{"version":"2","files":{"f":")" + kDigest + "\"}}"},
      {R"({"seq":1,"issued_at":1,"latest":"1","min_safe":"1","packages":{"amd64":{"opkg":)"
       R"({"current":{"version":"1","version":"2","files":{}}}}}})",
       "release.malformed: packages.amd64.opkg.current: duplicate field `version`"},
  };
  // A want starting with "release." is a whole refusal line compared exactly; anything else is a
  // fragment that must occur in the record.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    Bed b;
    const std::string out = b.check_doc(c.doc);
    if (c.want.starts_with("release."))
      EXPECT_EQ(out, c.want);
    else
      EXPECT_NE(out.find(c.want), std::string::npos) << out << "\nwant: " << c.want;
  }
  // Accepted tokens include letters alone, digits alone, and the punctuation '.', '_' and '~'
  // after the first character.
  for (const char* t : {"1.2.3", "1.0", "a", "v1_2~rc.3", "9"})
    EXPECT_TRUE(is_release_token(t)) << t;
  // Refused tokens include the empty one, a leading '-', '.' or '_', a space, a slash, and a
  // non-ASCII letter.
  for (const char* t : {"", "-1", ".1", "_a", "1 2", "1/2", "é"})
    EXPECT_FALSE(is_release_token(t)) << t;
  // 128 characters is the longest token accepted.
  EXPECT_TRUE(is_release_token(std::string(128, 'a')));
  EXPECT_FALSE(is_release_token(std::string(129, 'a')));
}

TEST(VerifyRelease, AgeAndStaleness) {
  // 5,184,000 seconds is 60 days of 86,400 each: exactly 60 days is fresh and one second more is
  // stale, a future issued_at counts as 0 days, and INT64_MIN against kNow gives the largest day
  // count.
  const struct {
    int64_t issued_at;
    uint64_t now;
    int64_t days;
    bool stale;
  } cases[] = {
      {int64_t(kNow) - 5'184'000, kNow, 60, false},
      {int64_t(kNow) - 5'184'001, kNow, 60, true},
      {int64_t(kNow) + 1000, kNow, 0, false},
      {INT64_MIN, kNow, INT64_MAX / 86'400, true},  // saturates instead of overflowing
      {INT64_MAX, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.issued_at);
    Bed b;
    std::string doc = release_doc(1);
    // Replaces the first occurrence of kNow's digits, which is the issued_at field release_doc
    // wrote.
    doc.replace(doc.find(std::to_string(kNow)), std::to_string(kNow).size(),
                std::to_string(c.issued_at));
    // check_doc re-signs the edited document and verifies it at c.now, the clock from which
    // age_days and stale are derived.
    auto rec = record_of(b.check_doc(doc, c.now));
    EXPECT_EQ(rec["age_days"].get<int64_t>(), c.days);
    EXPECT_EQ(rec["stale"].get<bool>(), c.stale);
  }
}

}  // namespace
}  // namespace zq::tools
