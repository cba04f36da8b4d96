/*
 * Builds small archives in a fresh temporary folder, extracts them and compares the resulting
 * tree, contents and error texts. Most archives are written by libarchive from a list of entries;
 * tar members with a false size are put together byte by byte. Two parameterized suites cover the
 * refusals: entries that would leave the destination, and contents above the byte bound. Both look
 * at what is on disk afterwards as well as at the error.
 */
#include "agent/internal/utils/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qanto::utils {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Entry {
  std::string name;
  std::string content;
  // "file", "dir", "symlink" or "hardlink"; `link` is the target of the
  // latter two.
  std::string type;
  std::string link;
};

Entry File(std::string name, std::string content) { return {std::move(name), std::move(content), "file", ""}; }
Entry Dir(std::string name) { return {std::move(name), "", "dir", ""}; }
Entry Link(std::string name, std::string to) { return {std::move(name), "", "symlink", std::move(to)}; }
// The two link targets are read differently: a symbolic link's from the folder that holds it, a
// hard link's from the archive's root.
Entry HardLink(std::string name, std::string to) { return {std::move(name), "", "hardlink", std::move(to)}; }

enum class Kind { kZip, kTarGz, kTar };

// A failed ASSERT returns from this function only, so the calling test goes on with whatever
// archive is there. Entries are written in list order, on which the link cases depend.
void WriteArchive(const fs::path& path, Kind kind, const std::vector<Entry>& entries) {
  std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), archive_write_free);
  if (kind == Kind::kZip) {
    archive_write_set_format_zip(a.get());
  } else {
    // Plain tar and tar.gz share one format and differ only in the filter; without one the output
    // stays uncompressed.
    archive_write_set_format_pax_restricted(a.get());
    if (kind == Kind::kTarGz) archive_write_add_filter_gzip(a.get());
  }
  ASSERT_EQ(archive_write_open_filename(a.get(), path.c_str()), ARCHIVE_OK) << archive_error_string(a.get());
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (e.type == "dir") {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else if (e.type == "symlink") {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_perm(entry, 0777);
      archive_entry_set_symlink(entry, e.link.c_str());
    } else if (e.type == "hardlink") {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0644);
      archive_entry_set_hardlink(entry, e.link.c_str());
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0644);
      // The size has to be known before the header is written, since a tar header comes ahead of
      // its data.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    ASSERT_EQ(archive_write_header(a.get(), entry), ARCHIVE_OK) << archive_error_string(a.get());
    if (e.type == "file" && !e.content.empty()) {
      archive_write_data(a.get(), e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  ASSERT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every path below `dir`, relative to it.
std::set<std::string> Tree(const fs::path& dir) {
  // The iterator lists a link to a folder but does not enter it, so a link leading upwards cannot
  // pull outside paths into the result.
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    out.insert(it->path().lexically_relative(dir).string());
  }
  return out;
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/archive_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    sandbox_ = tmpl;
  }
  // remove_all deletes links without following them, so a link left by a test cannot take its
  // target along.
  void TearDown() override { fs::remove_all(sandbox_); }
  fs::path sandbox_;
};

TEST_F(ArchiveTest, TakesTheFirstMatchingEntryFromAFolder) {
  fs::path src = sandbox_ / "uv.tar.gz";
  // "uvx" comes first to show that the whole last element must match, and "other/uv" comes last to
  // show that the search stops at the first match.
  WriteArchive(src, Kind::kTarGz,
               {Dir("uv-x86_64/"),
                File("uv-x86_64/uvx", "uvx program"),
                File("uv-x86_64/uv", "uv program"),
                File("other/uv", "second uv")});
  fs::path dest = sandbox_ / "uv";
  ASSERT_TRUE(ExtractFileFromTarGz(src.string(), "uv", dest.string(), 0750));
  EXPECT_EQ(ReadFile(dest), "uv program");
  EXPECT_EQ(fs::status(dest).permissions(), static_cast<fs::perms>(0750));
}

TEST_F(ArchiveTest, MissingEntryLeavesNoDestination) {
  fs::path src = sandbox_ / "uv.tar.gz";
  WriteArchive(src, Kind::kTarGz, {File("uv-x86_64/uvx", "uvx program"), File("uv-x86_64/uv.txt", "notes")});
  fs::path dest = sandbox_ / "uv";
  auto r = ExtractFileFromTarGz(src.string(), "uv", dest.string(), 0750);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "file not found in archive: uv");
  // The destination is opened only after a match, so a search without one creates no empty file.
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(ArchiveTest, TarGzReaderErrors) {
  fs::path plain = sandbox_ / "plain.tar";
  WriteArchive(plain, Kind::kTar, {File("uv", "uv program")});
  // libarchive reads the plain tar without complaint; the check of the filter code is what refuses
  // it.
  auto r = ExtractFileFromTarGz(plain.string(), "uv", (sandbox_ / "uv").string(), 0750);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("failed to create gzip reader: "));

  r = ExtractFileFromTarGz((sandbox_ / "missing.tar.gz").string(), "uv", (sandbox_ / "uv").string(), 0750);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("failed to open archive: "));
  EXPECT_FALSE(fs::exists(sandbox_ / "uv"));
}

TEST_F(ArchiveTest, UnpacksZipAndTarGz) {
  // There is no entry for pkg/src, so its folder has to be made on the way to main.py. The link's
  // text is relative to pkg, and reading through it proves that it resolves.
  const std::vector<Entry> entries = {
      Dir("pkg/"),
      File("pkg/publish.json", R"({"id":"x"})"),
      File("pkg/src/main.py", "print(1)\n"),
      File("pkg/empty.txt", ""),
      Link("pkg/link.py", "src/main.py"),
  };
  for (Kind kind : {Kind::kZip, Kind::kTarGz}) {
    fs::path src = sandbox_ / (kind == Kind::kZip ? "a.zip" : "a.tar.gz");
    fs::path dest = sandbox_ / (kind == Kind::kZip ? "zip" : "tgz");
    WriteArchive(src, kind, entries);
    ASSERT_TRUE(ExtractArchive(src.string(), dest.string())) << src;
    EXPECT_EQ(Tree(dest), (std::set<std::string>{"pkg", "pkg/publish.json", "pkg/src", "pkg/src/main.py",
                                                 "pkg/empty.txt", "pkg/link.py"}));
    EXPECT_EQ(ReadFile(dest / "pkg/src/main.py"), "print(1)\n");
    EXPECT_EQ(ReadFile(dest / "pkg/link.py"), "print(1)\n");
  }
}

TEST_F(ArchiveTest, AcceptsTheDotFolderOfATar) {
  fs::path src = sandbox_ / "dot.tar.gz";
  // "./" normalizes to the destination itself and is skipped, while "./a.txt" becomes a.txt
  // directly below it.
  WriteArchive(src, Kind::kTarGz, {Dir("./"), File("./a.txt", "a")});
  ASSERT_TRUE(ExtractArchive(src.string(), (sandbox_ / "out").string()));
  EXPECT_EQ(ReadFile(sandbox_ / "out/a.txt"), "a");
}

TEST_F(ArchiveTest, NotAnArchive) {
  std::ofstream(sandbox_ / ".DS_Store") << "not an archive at all";
  auto r = ExtractArchive((sandbox_ / ".DS_Store").string(), (sandbox_ / "out").string());
  // Only the failure matters here, not which libarchive step reports it.
  ASSERT_FALSE(r);
}

struct Escape {
  std::string label;
  Kind kind;
  std::vector<Entry> entries;
};

class EscapeTest : public ArchiveTest, public ::testing::WithParamInterface<Escape> {};

TEST_P(EscapeTest, IsRefusedAndNothingLandsOutside) {
  fs::path src = sandbox_ / "bad.archive";
  WriteArchive(src, GetParam().kind, GetParam().entries);
  // Two levels down, so that climbing names still land in the sandbox where the scan below finds
  // them: "../evil" would be a/evil, and "sub/../../../evil" would be evil beside the archive.
  fs::path dest = sandbox_ / "a" / "dest";
  fs::create_directories(dest);
  auto r = ExtractArchive(src.string(), dest.string());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("illegal file path"));
  // Only the archive and the destination's own folders are left beside
  // whatever the archive put inside the destination.
  std::set<std::string> outside;
  for (const auto& p : Tree(sandbox_)) {
    // The slash at the end of the prefix keeps "a/dest" itself in the set; only what lies below it
    // is left out.
    if (p.rfind("a/dest/", 0) != 0) outside.insert(p);
  }
  EXPECT_EQ(outside, (std::set<std::string>{"bad.archive", "a", "a/dest"}));
  EXPECT_FALSE(fs::exists("/tmp/evil-archive-test"));
  // A link that resolves outside the destination is not left behind.
  for (const auto& p : Tree(dest)) {
    fs::path resolved = fs::weakly_canonical(dest / p);
    EXPECT_EQ(resolved.string().rfind(fs::canonical(dest).string(), 0), 0u) << p;
  }
}

// ZipDotDot has a good entry first, so the refusal comes when something is already written.
// LinkChain and HardLinkToALink pass the checks made per entry and are caught only by the last
// pass over the links; in ThroughLink the link itself is acceptable and the file below it is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Archives, EscapeTest,
    ::testing::Values(
        Escape{"ZipDotDot", Kind::kZip, {File("ok.txt", "ok"), File("../evil", "evil")}},
        Escape{"ZipDeepDotDot", Kind::kZip, {File("sub/../../../evil", "evil")}},
        Escape{"TarGzAbsolute", Kind::kTarGz, {File("/tmp/evil-archive-test", "evil")}},
        Escape{"ZipAbsolute", Kind::kZip, {File("/tmp/evil-archive-test", "evil")}},
        Escape{"LinkAbsolute", Kind::kTarGz, {Link("etc", "/etc")}},
        Escape{"LinkUp", Kind::kTarGz, {Link("up", "../..")}},
        Escape{"ZipLinkUp", Kind::kZip, {Link("up", "../x")}},
        // Each link looks harmless alone; together the second one leads out.
        Escape{"LinkChain", Kind::kTarGz, {Link("s", "."), Link("t", "s/s/s/..")}},
        Escape{"ThroughLink", Kind::kTarGz,
               {Dir("sub/"), Link("l", "sub"), File("l/x.txt", "through")}},
        Escape{"HardLinkUp", Kind::kTarGz, {HardLink("h", "../../etc/passwd")}},
        // The link is harmless in its folder; the same text read from the
        // hard link's folder leads out.
        Escape{"HardLinkToALink", Kind::kTarGz,
               {Dir("x/"), File("a", "a"), Link("x/l", "../a"), HardLink("h", "x/l")}}),
    [](const auto& info) { return info.param.label; });

// A ustar member written by hand, so that its header may declare a size its
// data does not have; sizes from 8 GiB on use the base-256 form.
std::string TarMember(const std::string& name, std::uint64_t declared, const std::string& content) {
  // A tar header is one 512-byte block. Starting from zeros leaves unused fields empty and ends
  // each text field with a NUL.
  std::string header(512, '\0');
  // Replaces as many bytes as it writes, so the header keeps its length and later offsets stay
  // right.
  auto put = [&](size_t at, const std::string& text) { header.replace(at, text.size(), text); };
  put(0, name);
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  // Eleven octal digits hold at most 2^33 - 1, one byte below 8 GiB.
  if (declared < (std::uint64_t{1} << 33)) {
    put(124, fmt::format("{:011o}", declared));
  } else {
    header[124] = static_cast<char>(0x80);
    // Stores the size with its lowest byte last, at 135, and its highest at 128. For 2^34 + 1,
    // byte 135 is 1 and byte 131 is 4, because 2^34 is 4 times 2^32.
    for (int i = 0; i < 8; ++i) header[135 - i] = static_cast<char>((declared >> (8 * i)) & 0xff);
  }
  put(136, "00000000000");
  header[156] = '0';
  put(257, std::string("ustar\0", 6) + "00");
  // The checksum is taken with its own field filled with spaces, so this must come after all other
  // fields and before the sum.
  header.replace(148, 8, 8, ' ');
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  put(148, fmt::format("{:06o}", sum) + std::string(1, '\0') + " ");
  std::string data = content;
  // Pads to whole blocks: 5 bytes become 512, while empty content stays at 0 and adds no block.
  data.resize((content.size() + 511) / 512 * 512, '\0');
  return header + data;
}

struct TooBig {
  std::string label;
  Kind kind;
  std::vector<Entry> entries;
  std::uint64_t max_total_bytes;
};

// Makes a failed case print its label instead of the raw bytes of the object.
void PrintTo(const TooBig& c, std::ostream* os) { *os << c.label; }

class TooBigTest : public ArchiveTest, public ::testing::WithParamInterface<TooBig> {};

// The destination is left as it was: what it held stays, what the
// extraction made goes, folders included.
TEST_P(TooBigTest, FailsAndTakesBackWhatItWrote) {
  const auto& c = GetParam();
  fs::path src = sandbox_ / "big.archive";
  WriteArchive(src, c.kind, c.entries);
  fs::path dest = sandbox_ / "dest";
  // pkg exists beforehand, so for pkg/a.bin only the file counts as made and the folder must
  // survive the removal. The folder new does not exist and must go with everything in it.
  fs::create_directories(dest / "pkg");
  std::ofstream(dest / "keep.txt") << "mine";
  auto r = ExtractArchive(src.string(), dest.string(), {.max_total_bytes = c.max_total_bytes});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), src.string() + ": archive contents pass " + std::to_string(c.max_total_bytes) +
                                     " bytes");
  EXPECT_EQ(Tree(dest), (std::set<std::string>{"keep.txt", "pkg"}));
  EXPECT_EQ(ReadFile(dest / "keep.txt"), "mine");
}

// In the first two cases 600 + 600 = 1200 bytes fit, and the third 600 is more than the 300 left,
// so files already written have to be taken back. The last case passes its bound by a single byte.
INSTANTIATE_TEST_SUITE_P(
    Archives, TooBigTest,
    ::testing::Values(
        TooBig{"TarGzAcrossEntries", Kind::kTarGz,
               {File("pkg/a.bin", std::string(600, 'a')), Dir("new/"), File("new/deep/b.bin", std::string(600, 'b')),
                File("c.bin", std::string(600, 'c'))},
               1500},
        TooBig{"ZipAcrossEntries", Kind::kZip,
               {File("pkg/a.bin", std::string(600, 'a')), File("new/deep/b.bin", std::string(600, 'b')),
                File("c.bin", std::string(600, 'c'))},
               1500},
        TooBig{"OneEntryAlone", Kind::kTarGz, {File("new/one.bin", std::string(2000, 'x'))}, 1999}),
    [](const auto& info) { return info.param.label; });

TEST_F(ArchiveTest, AnEntryDeclaredAboveTheBoundIsRefusedBeforeItsData) {
  // The archive itself is tiny: the second header claims more than the
  // bound and no data follows.
  fs::path src = sandbox_ / "huge.tar";
  // first.txt is written and counted as 5 bytes before the second header is refused, so there is
  // something to undo.
  std::ofstream(src, std::ios::binary) << TarMember("first.txt", 5, "first")
                                       << TarMember("huge.bin", kMaxExtractedBytes + 1, "");
  fs::path dest = sandbox_ / "new" / "dest";
  auto r = ExtractArchive(src.string(), dest.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), src.string() + ": archive contents pass 17179869184 bytes");
  // Neither new nor dest existed, so the first missing folder, new, was recorded and is removed
  // with all below it.
  EXPECT_FALSE(fs::exists(sandbox_ / "new"));

  // Just at the bound the same header is taken (and fails on the data that
  // is not there).
  std::ofstream(src, std::ios::binary | std::ios::trunc) << TarMember("first.txt", 5, "first")
                                                         << TarMember("huge.bin", kMaxExtractedBytes - 5, "");
  // The 5 bytes of first.txt and the declared size add up to exactly the bound, which is not above
  // it.
  r = ExtractArchive(src.string(), dest.string());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr("archive contents pass")));
}

}  // namespace
}  // namespace qanto::utils
