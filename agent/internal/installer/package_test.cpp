/*
 * Checks packing of element folders into zip archives, unpacking, reading of publish records and
 * moving of finished files. PackageTest gives a test its own folder and points TMPDIR inside it,
 * so that left-over temporary files show up. Separate tools stand on the other side of the code
 * under test: a Python script lists what the packer wrote, and libarchive builds by hand what the
 * unpacker reads, including links and paths that must be refused.
 */
#include "agent/internal/installer/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/internal/installer/copy_file.h"
#include "agent/internal/installer/publish.h"
#include "agent/internal/installer/zip.h"
#include "agent/internal/utils/files.h"
#include "agent/internal/utils/json/json.h"

// Archive entries below are written with designated initializers that name
// only what each entry needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qanto::installer {
namespace {
namespace fs = std::filesystem;

const char* const kElementId = "11111111-1111-1111-1111-111111111111";

std::string Read(const fs::path& path) {
  auto text = utils::ReadFile(path.string());
  return text ? *text : "<unreadable>";
}

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// but keeps the setuid, setgid and sticky bits. A failed lstat leaves the zeroed struct and gives
// 0.
mode_t Mode(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Runs a command; its standard output, or "<failed>".
std::string Output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return "<failed>";
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // A non-zero exit puts "<failed>" on a line of its own before the output. PythonListing finds no
  // tabs in that line and reports it as a test failure.
  return ::pclose(p) == 0 ? out : "<failed>\n" + out;
}

// What Python's zipfile reads in an archive.
struct Listed {
  std::string name;
  int method = 0;
  mode_t mode = 0;
  unsigned type = 0;
  std::string time;
};

std::vector<Listed> PythonListing(const fs::path& zip) {
  fs::path script = fs::path(QANTO_SOURCE_DIR) / "agent/internal/installer/testdata/list_zip.py";
  std::istringstream lines(Output(std::string(QANTO_PYTHON) + " " + script.string() + " " + zip.string()));
  std::vector<Listed> out;
  for (std::string line; std::getline(lines, line);) {
    Listed l;
    std::istringstream fields(line);
    std::string method, mode, type;
    std::getline(fields, l.name, '\t');
    std::getline(fields, method, '\t');
    std::getline(fields, mode, '\t');
    std::getline(fields, type, '\t');
    std::getline(fields, l.time, '\t');
    // The fourth field stays empty when a line has too few tabs; skipping such a line keeps stoi
    // and stoul from throwing on empty text.
    if (type.empty()) {
      ADD_FAILURE() << "listing: " << line;
      continue;
    }
    l.method = std::stoi(method);
    // Mode and type are octal text: "755" becomes 0755, which is 493 in decimal.
    l.mode = static_cast<mode_t>(std::stoul(mode, nullptr, 8));
    l.type = static_cast<unsigned>(std::stoul(type, nullptr, 8));
    out.push_back(l);
  }
  return out;
}

// One entry of a hand-made archive.
struct ZipEntry {
  std::string name;
  std::string contents;
  mode_t mode = 0644;
  unsigned type = AE_IFREG;
  std::string link;  // the target of a symbolic link
};

// Writes the entries in the given order with names and types unchecked, so that a test can build
// archives with links or "../" paths. A second call on the same path replaces the earlier archive.
void WriteZip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  archive* zip = archive_write_new();
  archive_write_set_format_zip(zip);
  ASSERT_EQ(archive_write_open_filename(zip, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.mode);
    if (!e.link.empty()) archive_entry_set_symlink(entry, e.link.c_str());
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.contents.size()));
    ASSERT_EQ(archive_write_header(zip, entry), ARCHIVE_OK) << archive_error_string(zip);
    if (!e.contents.empty()) archive_write_data(zip, e.contents.data(), e.contents.size());
    archive_entry_free(entry);
  }
  // Closing writes the zip's central directory, so readers must wait until this is done.
  archive_write_close(zip);
  archive_write_free(zip);
}

// Gives each test a folder root_ named after the process and the test, so that parallel runs do
// not meet. "tmp" catches temporary files and "packages" takes finished archives. SetUp also fixes
// the umask at 022, on which expected modes rest.
class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // temp_directory_path reads TMPDIR, so root_ has to be worked out before the variable is
    // changed below.
    root_ = fs::temp_directory_path() / ("package-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "packages");
    // Packing's own temporary folders land here, so that none may stay.
    old_tmpdir_ = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    ::umask(022);
  }
  void TearDown() override {
    // TMPDIR must be put back before the next SetUp, which would otherwise look for its temporary
    // folder inside a deleted one.
    if (old_tmpdir_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    }
    fs::remove_all(root_);
  }

  fs::path Write(const std::string& name, const std::string& text, mode_t mode = 0644) {
    fs::path path = root_ / name;
    fs::create_directories(path.parent_path());
    // The unnamed stream closes at the end of this statement, so the text is written out before
    // chmod sets the exact mode, whatever the umask.
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }

  // An element folder with sources, an empty file, a hidden file, a folder
  // and a link to a file inside, every file dated 2024-03-05 10:20:30 local
  // time.
  fs::path MakeElement(const std::string& publish = R"({"id":"11111111-1111-1111-1111-111111111111",)"
                                                    R"("name":"camera","version":"1.0.0"})") {
    fs::path element = root_ / "element";
    Write("element/publish.json", publish);
    Write("element/main.py", "print('camera')\n", 0755);
    Write("element/pkg/__init__.py", "");
    Write("element/.hidden", "secret-ish\n", 0600);
    // 100003 bytes in all. The explicit length 3 is needed because the last piece starts with a
    // NUL, which would otherwise end it at once.
    Write("element/sub/data.bin", std::string(100000, 'x') + std::string("\0\1\2", 3));
    // The target is relative to the link's own folder, so the link stays inside the element and
    // can be packed as a copy of main.py.
    fs::create_symlink("main.py", element / "link.py");
    std::tm local{};
    // tm counts years from 1900 and months from 0, so 124 and 2 mean March 2024. The 30 seconds
    // are an even value, which ZIP's basic time field, with its steps of two seconds, can hold
    // exactly.
    local.tm_year = 2024 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 5;
    local.tm_hour = 10;
    local.tm_min = 20;
    local.tm_sec = 30;
    local.tm_isdst = -1;
    auto stamp = fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(std::mktime(&local)));
    // Runs after the last write, which would set a new time. Links are skipped because
    // last_write_time follows them, to a target that this loop stamps itself.
    for (auto& item : fs::recursive_directory_iterator(element)) {
      if (!item.is_symlink()) fs::last_write_time(item.path(), stamp);
    }
    return element;
  }

  fs::path Packages() const { return root_ / "packages"; }
  bool TempIsEmpty() const { return fs::is_empty(root_ / "tmp"); }

  fs::path root_;
  std::string old_tmpdir_;
};

struct VariantCase {
  std::string id;
  std::string version;
  std::string variant;
};

class VariantUUIDTest : public ::testing::TestWithParam<VariantCase> {};

TEST_P(VariantUUIDTest, EqualsPythonsUuid5InTheDnsNamespace) {
  EXPECT_EQ(GenerateVariantUUID(GetParam().id, GetParam().version), GetParam().variant);
}

// The first two cases differ only in the "v", so versions are not normalised before hashing. The
// third has bytes beyond ASCII, which go into the hash as they stand.
INSTANTIATE_TEST_SUITE_P(
    Versions, VariantUUIDTest,
    ::testing::Values(VariantCase{kElementId, "1.0.0", "fcdbd6c9-3335-54ae-8daf-4f5f6e98a65d"},
                      VariantCase{kElementId, "v1.0.0", "8df7c2fb-21dc-5b51-a287-19b82fdfe3a6"},
                      VariantCase{"\xc3\xa9l\xc3\xa9ment", "2.0", "8fc2a8b5-0d88-58dc-88b9-21af1abfaa19"},
                      VariantCase{"", "", "828ea3ab-90ec-5a87-b209-7a1208b05a7a"}));

// The listing is expected to have files only, in sorted order, with no entry for "pkg" or "sub".
// link.py appears as a regular file with the mode of its target, 0755.
TEST_F(PackageTest, PackageHoldsEveryFileDeflatedWithModeAndTime) {
  fs::path element = MakeElement();
  auto id = PackageElement(element.string(), Packages().string());
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "fcdbd6c9-3335-54ae-8daf-4f5f6e98a65d");
  fs::path package = Packages() / (*id + ".zip");
  ASSERT_TRUE(fs::exists(package));
  EXPECT_TRUE(TempIsEmpty());

  auto listing = PythonListing(package);
  std::vector<std::string> names;
  for (const auto& l : listing) names.push_back(l.name);
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "link.py", "main.py", "pkg/__init__.py", "publish.json",
                                             "sub/data.bin"}));
  std::map<std::string, mode_t> modes{{".hidden", 0600}, {"link.py", 0755},       {"main.py", 0755},
                                      {"pkg/__init__.py", 0644}, {"publish.json", 0644}, {"sub/data.bin", 0644}};
  for (const auto& l : listing) {
    // 8 is ZIP's number for deflate; even the empty __init__.py is expected to use it, not the
    // stored method.
    EXPECT_EQ(l.method, 8) << l.name;
    EXPECT_EQ(l.mode, modes[l.name]) << l.name;
    // The type is what stands above the twelve mode bits: 0100000 for a regular file, shifted
    // right by 12, gives 010.
    EXPECT_EQ(l.type, 010u) << l.name << " is a regular file";
    EXPECT_EQ(l.time, "2024-03-05 10:20:30") << l.name;
  }
  auto publish = ReadPublishFileFromZIP(package.string());
  ASSERT_TRUE(publish) << publish.error().message();
  EXPECT_EQ(publish->name, "camera");
}

// The ID depends on element ID and version alone, so changed sources give the same file name. The
// count of one shows that the second archive took the first one's place, and the unpacked text
// that its content is the new one.
TEST_F(PackageTest, PackingAgainGivesTheSameIdAndOverwrites) {
  fs::path element = MakeElement();
  auto first = PackageElement(element.string(), Packages().string());
  ASSERT_TRUE(first);
  Write("element/main.py", "print('camera, again')\n", 0755);
  auto second = PackageElement(element.string(), Packages().string());
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(std::distance(fs::directory_iterator(Packages()), fs::directory_iterator()), 1);

  fs::path out = root_ / "out";
  ASSERT_TRUE(Unzip((Packages() / (*second + ".zip")).string(), out.string()));
  EXPECT_EQ(Read(out / "main.py"), "print('camera, again')\n");
}

TEST_F(PackageTest, PackageUnpacksByteIdenticalWithItsModes) {
  fs::path element = MakeElement();
  auto id = PackageElement(element.string(), Packages().string());
  ASSERT_TRUE(id);
  fs::path out = root_ / "out";
  auto unzipped = Unzip((Packages() / (*id + ".zip")).string(), out.string());
  ASSERT_TRUE(unzipped) << unzipped.error().message();
  for (const char* name : {".hidden", "link.py", "main.py", "pkg/__init__.py", "publish.json", "sub/data.bin"}) {
    EXPECT_EQ(Read(out / name), Read(element / name)) << name;
    EXPECT_FALSE(fs::is_symlink(out / name)) << name;
    // canonical resolves link.py to main.py first. Without it lstat would report the mode of the
    // link itself, which the unpacked regular file does not have.
    EXPECT_EQ(Mode(out / name), Mode(fs::canonical(element / name))) << name;
  }
}

// With sub-elements, one archive is made for each and none for the parent, though the parent's
// variant ID is what comes back. Each archive holds the sub-element's record as publish.json and
// the parent's as publish-parent.json.
TEST_F(PackageTest, TwoSubElementsGiveTwoPackagesAndThePublishFileComesBack) {
  const std::string publish =
      R"({"id":"p","name":"suite","version":"2.0.0","unknownKey":1,"subElements":[)"
      R"({"id":"s1","parentElementId":"p","name":"first","version":"2.0.0"},)"
      R"({"id":"s2","parentElementId":"p","name":"second","version":"2.0.1","outputs":[{"name":"o","contentType":"image"}]}]})";
  fs::path element = MakeElement(publish);
  auto id = PackageElement(element.string(), Packages().string());
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, GenerateVariantUUID("p", "2.0.0"));
  EXPECT_EQ(Read(element / "publish.json"), publish);
  EXPECT_EQ(Mode(element / "publish.json"), 0644u);
  EXPECT_FALSE(fs::exists(element / "publish-parent.json"));
  EXPECT_FALSE(fs::exists(Packages() / (*id + ".zip")));
  EXPECT_TRUE(TempIsEmpty());

  for (auto [sub, version] : {std::pair{"s1", "2.0.0"}, std::pair{"s2", "2.0.1"}}) {
    // The name comes from the sub-element's own version: s2 hashes as "s2:2.0.1", not with the
    // parent's "2.0.0".
    fs::path package = Packages() / (GenerateVariantUUID(sub, version) + ".zip");
    ASSERT_TRUE(fs::exists(package)) << sub;
    fs::path out = root_ / "out" / sub;
    ASSERT_TRUE(Unzip(package.string(), out.string()));
    // Equal to the byte, "unknownKey" included, so the parent's record has to be copied and not
    // decoded and written anew.
    EXPECT_EQ(Read(out / "publish-parent.json"), publish);
    EXPECT_EQ(Read(out / "main.py"), "print('camera')\n");
    auto record = ReadPublishFile(out.string());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->id, sub);
    EXPECT_EQ(record->parent_element_id, "p");
    // Every key is written, empty or not.
    EXPECT_NE(Read(out / "publish.json").find(R"("subElements":null)"), std::string::npos);
  }
}

// Runs four packings at once and checks that the folder is left as it was. Equal text would not be
// enough, since a file replaced and then restored has the same bytes; the inode and the time to
// the nanosecond tell such a swap apart.
TEST_F(PackageTest, PackingSubElementsOnlyReadsTheFolder) {
  const std::string publish = R"({"id":"p","version":"1","subElements":[{"id":"s1","version":"1"},)"
                              R"({"id":"s2","version":"1"}]})";
  fs::path element = MakeElement(publish);
  // A stale copy, as a packing cut short by older code left it: the
  // archives hold the folder's own record under its name all the same.
  Write("element/publish-parent.json", "stale");
  struct stat before {};
  ASSERT_EQ(::stat((element / "publish.json").c_str(), &before), 0);

  // Packings of the one folder at once.
  std::vector<std::string> errors(4);
  std::vector<std::thread> packers;
  // Each thread writes to its own string and the vector does not grow meanwhile, so no lock is
  // needed. The strings are read only after the joins.
  for (auto& error : errors) {
    packers.emplace_back([&] {
      auto id = PackageElement(element.string(), Packages().string());
      if (!id) error = id.error().message();
    });
  }
  for (auto& t : packers) t.join();
  EXPECT_EQ(errors, std::vector<std::string>(4));

  struct stat after {};
  ASSERT_EQ(::stat((element / "publish.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(Read(element / "publish.json"), publish);
  EXPECT_EQ(Read(element / "publish-parent.json"), "stale");
  EXPECT_TRUE(TempIsEmpty());

  for (const char* sub : {"s1", "s2"}) {
    fs::path package = Packages() / (GenerateVariantUUID(sub, "1") + ".zip");
    auto listing = PythonListing(package);
    std::vector<std::string> names;
    for (const auto& l : listing) names.push_back(l.name);
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "link.py", "main.py", "pkg/__init__.py",
                                               "publish-parent.json", "publish.json", "sub/data.bin"}));
    for (const auto& l : listing) {
      EXPECT_EQ(l.method, 8) << l.name;
      if (l.name.starts_with("publish")) {
        EXPECT_EQ(l.mode, 0644u) << l.name;
      }
      // The parent's record is the folder's file, with its time.
      if (l.name == "publish-parent.json") {
        // The stale file was written after MakeElement had set the times, so it has a later date;
        // this one points to the folder's publish.json.
        EXPECT_EQ(l.time, "2024-03-05 10:20:30");
      }
    }
    fs::path out = root_ / "out" / sub;
    ASSERT_TRUE(Unzip(package.string(), out.string()));
    EXPECT_EQ(Read(out / "publish-parent.json"), publish);
    auto record = ReadPublishFile(out.string());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->id, sub);
  }
}

TEST_F(PackageTest, AFailingSubElementStillRestoresThePublishFile) {
  const std::string publish = R"({"id":"p","version":"1","subElements":[{"id":"s1","version":"1"}]})";
  fs::path element = MakeElement(publish);
  Write("outside.txt", "not the element's");
  fs::create_symlink(root_ / "outside.txt", element / "zz-escape");
  auto id = PackageElement(element.string(), Packages().string());
  ASSERT_FALSE(id);
  // rfind with position 0 looks at the start alone, so this tests a prefix and leaves the rest of
  // the message open.
  EXPECT_EQ(id.error().message().rfind("unable to package subElement: ", 0), 0u) << id.error().message();
  EXPECT_EQ(Read(element / "publish.json"), publish);
  EXPECT_FALSE(fs::exists(element / "publish-parent.json"));
  EXPECT_TRUE(fs::is_empty(Packages()));
  EXPECT_TRUE(TempIsEmpty());
}

TEST_F(PackageTest, LinksOutsideAreRefusedAndLinksToFoldersFailReading) {
  fs::path element = MakeElement();
  Write("outside.txt", "not the element's");
  fs::create_symlink("../outside.txt", element / "pkg" / "escape");
  auto refused = PackageElement(element.string(), Packages().string());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find((element / "pkg" / "escape").string()), std::string::npos)
      << refused.error().message();
  EXPECT_TRUE(fs::is_empty(Packages()));
  EXPECT_TRUE(TempIsEmpty());

  // Taken away first, so that only the folder link can cause the second failure.
  fs::remove(element / "pkg" / "escape");
  fs::create_symlink("sub", element / "folder-link");
  auto failed = PackageElement(element.string(), Packages().string());
  ASSERT_FALSE(failed);
  // The link leads to "sub" inside the element, so it is not refused for its target. Read as a
  // file, it fails with the system's text for EISDIR.
  EXPECT_EQ(failed.error().message(), "read " + (element / "folder-link").string() + ": Is a directory");
  EXPECT_TRUE(fs::is_empty(Packages()));
  EXPECT_TRUE(TempIsEmpty());
}

TEST_F(PackageTest, PackingNeedsAReadablePublishFile) {
  fs::create_directories(root_ / "empty");
  auto id = PackageElement((root_ / "empty").string(), Packages().string());
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message().rfind("unable to read publish.json in element path: ", 0), 0u)
      << id.error().message();
}

TEST_F(PackageTest, ZipFolderRemovesAPartialArchive) {
  fs::path element = MakeElement();
  // A link to a folder cannot be read as a file. Its name sorts after the element's other names,
  // so in sorted order the archive already has content when packing fails.
  fs::create_symlink("pkg", element / "zz-folder");
  fs::path zip = root_ / "partial.zip";
  ASSERT_FALSE(ZipFolder(element.string(), zip.string()));
  EXPECT_FALSE(fs::exists(zip));

  // An archive written into the folder it packs does not pack itself.
  fs::remove(element / "zz-folder");
  fs::path inside = element / "self.zip";
  ASSERT_TRUE(ZipFolder(element.string(), inside.string()));
  for (const auto& l : PythonListing(inside)) EXPECT_NE(l.name, "self.zip");
}

// The archive holds a link to a folder outside, then a file below the link's name. Were the link
// made, writing "evil/passwd" would land in "victim"; so the link itself is refused, which ends
// the unpacking with ok.txt already written.
TEST_F(PackageTest, UnzipRefusesSymbolicLinksAndWritesNothingThroughThem) {
  fs::create_directories(root_ / "victim");
  fs::path zip = root_ / "links.zip";
  WriteZip(zip, {{.name = "ok.txt", .contents = "fine"},
                 {.name = "evil", .mode = 0777, .type = AE_IFLNK, .link = (root_ / "victim").string()},
                 {.name = "evil/passwd", .contents = "owned"}});
  fs::path out = root_ / "out";
  auto unzipped = Unzip(zip.string(), out.string());
  ASSERT_FALSE(unzipped);
  // canonical needs an existing path, which out is by now, since ok.txt was unpacked before the
  // refusal.
  EXPECT_EQ(unzipped.error().message(), (fs::canonical(out) / "evil").string() + ": illegal file path");
  EXPECT_EQ(Read(out / "ok.txt"), "fine");
  // symlink_status does not follow links, so even a link to a missing target would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(out / "evil")));
  EXPECT_TRUE(fs::is_empty(root_ / "victim"));

  // Even a link that stays inside is no part of a package.
  WriteZip(zip, {{.name = "a.txt", .contents = "a"}, {.name = "b", .mode = 0777, .type = AE_IFLNK, .link = "a.txt"}});
  EXPECT_FALSE(Unzip(zip.string(), (root_ / "out2").string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "out2" / "b")));

  // An entry whose attributes claim a special file is read as a plain
  // file; no FIFO or device is ever made. (libarchive does not write such
  // entries; Python's zipfile sets any mode.)
  ASSERT_EQ(Output(std::string(QANTO_PYTHON) + " -c 'import sys, zipfile\n"
                   "with zipfile.ZipFile(sys.argv[1], \"w\") as z:\n"
                   "  i = zipfile.ZipInfo(\"pipe\"); i.external_attr = 0o010644 << 16; z.writestr(i, b\"\")' " +
                   zip.string()),
            "");
  // The mode 0o010644 is the FIFO type 010000 plus permissions 0644, and external_attr holds it in
  // its upper 16 bits. Unlike a link, this entry does not stop the unpacking.
  ASSERT_TRUE(Unzip(zip.string(), (root_ / "out3").string()));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root_ / "out3" / "pipe")));
}

// The special bits go and the umask of 022 from SetUp applies. So 04755 gives 0755, 02750 gives
// 0750, and 01666 becomes 0666 and then 0644.
TEST_F(PackageTest, UnzipDropsSetuidSetgidAndStickyBits) {
  fs::path zip = root_ / "bits.zip";
  WriteZip(zip, {{.name = "bin/tool", .contents = "#!/bin/sh\n", .mode = 04755},
                 {.name = "bin/group", .contents = "g", .mode = 02750},
                 {.name = "shared", .contents = "s", .mode = 01666}});
  fs::path out = root_ / "out";
  ASSERT_TRUE(Unzip(zip.string(), out.string()));
  EXPECT_EQ(Mode(out / "bin/tool"), 0755u);
  EXPECT_EQ(Mode(out / "bin/group"), 0750u);
  EXPECT_EQ(Mode(out / "shared"), 0644u);
  EXPECT_EQ(Read(out / "bin/tool"), "#!/bin/sh\n");
}

// Entries are checked one at a time while unpacking, so a refusal does not undo the earlier ones.
TEST_F(PackageTest, UnzipRefusesAnEscapeAndKeepsWhatCameBefore) {
  fs::path zip = root_ / "escape.zip";
  WriteZip(zip, {{.name = "first.txt", .contents = "1"}, {.name = "../escaped.txt", .contents = "2"}});
  fs::path out = root_ / "out";
  auto unzipped = Unzip(zip.string(), out.string());
  ASSERT_FALSE(unzipped);
  // "out/../escaped.txt" is folded in the message to the place the entry would have reached.
  EXPECT_EQ(unzipped.error().message(), (root_ / "escaped.txt").string() + ": illegal file path");
  EXPECT_EQ(Read(out / "first.txt"), "1");
  EXPECT_FALSE(fs::exists(root_ / "escaped.txt"));
}

// An empty error means that a record with this id is expected; otherwise id is not looked at. The
// label becomes part of the test's name, so it may hold only letters, digits and underscores.
struct PublishZipCase {
  std::string label;
  std::vector<ZipEntry> entries;
  std::string id;     // the record found, or
  std::string error;  // the error
};

// WithParamInterface adds the parameter alone; TestWithParam would bring in a second
// ::testing::Test base beside the one from PackageTest.
class ReadPublishFileFromZIPTest : public PackageTest, public ::testing::WithParamInterface<PublishZipCase> {};

TEST_P(ReadPublishFileFromZIPTest, FindsTheRightPublishFile) {
  fs::path zip = root_ / "element.zip";
  WriteZip(zip, GetParam().entries);
  auto publish = ReadPublishFileFromZIP(zip.string());
  if (GetParam().error.empty()) {
    ASSERT_TRUE(publish) << publish.error().message();
    EXPECT_EQ(publish->id, GetParam().id);
  } else {
    ASSERT_FALSE(publish);
    EXPECT_EQ(publish.error().message(), GetParam().error);
  }
}

// The id goes into the JSON as it is, so it must not contain quotes or backslashes. "extra" is an
// unknown key, so reading such a record also relies on lenient decoding.
ZipEntry Publish(const std::string& name, const std::string& id) {
  return {.name = name, .contents = R"({"id":")" + id + R"(","version":"1.0.0","extra":{"x":1}})"};
}

// Entry order matters here. In the second case the vendored file comes first and the root one
// still wins; in the third, with no root file, the earlier of two nested ones counts. The fourth
// has names that merely contain "publish.json" and must not match.
INSTANTIATE_TEST_SUITE_P(
    Archives, ReadPublishFileFromZIPTest,
    ::testing::Values(
        PublishZipCase{"Finder",
                       {{.name = "__MACOSX/", .mode = 0755, .type = AE_IFDIR},
                        {.name = "__MACOSX/camera/._publish.json", .contents = std::string("\0\5\26\7", 4)},
                        {.name = "camera/", .mode = 0755, .type = AE_IFDIR},
                        {.name = "camera/main.py", .contents = "print()"},
                        Publish("camera/publish.json", "real")},
                       "real",
                       ""},
        PublishZipCase{"RootWinsOverAnEarlierVendoredOne",
                       {Publish("vendor/x/publish.json", "vendored"), Publish("publish.json", "root")},
                       "root",
                       ""},
        PublishZipCase{"FirstNestedOneWithoutRoot",
                       {Publish("a/publish.json", "first"), Publish("b/publish.json", "second")},
                       "first",
                       ""},
        PublishZipCase{"OnlyTheExactName",
                       {Publish("mypublish.json", "near"), Publish("publish.json.bak", "near")},
                       "",
                       "file publish.json not found in the zip archive"},
        PublishZipCase{"None", {{.name = "main.py", .contents = "print()"}}, "",
                       "file publish.json not found in the zip archive"}),
    [](const auto& info) { return info.param.label; });

TEST_F(PackageTest, ReadingPublishFilesPassesReadAndDecodeErrorsOn) {
  fs::path not_zip = Write("not.zip", "plain text, no archive");
  auto publish = ReadPublishFileFromZIP(not_zip.string());
  ASSERT_FALSE(publish);
  EXPECT_NE(publish.error().message().find(not_zip.string()), std::string::npos) << publish.error().message();
  EXPECT_FALSE(ReadPublishFileFromZIP((root_ / "missing.zip").string()));

  fs::path zip = root_ / "bad.zip";
  WriteZip(zip, {{.name = "publish.json", .contents = "{not json"}});
  EXPECT_FALSE(ReadPublishFileFromZIP(zip.string()));

  EXPECT_FALSE(ReadPublishFile((root_ / "nowhere").string()));
  // "ID" fills id although its case differs, the unknown list is passed over, and sub_elements
  // tests false because its key is absent.
  Write("lenient/publish.json", R"({"ID":"x","unknown":[1,2],"isTraining":true})");
  auto lenient = ReadPublishFile((root_ / "lenient").string());
  ASSERT_TRUE(lenient) << lenient.error().message();
  EXPECT_EQ(lenient->id, "x");
  EXPECT_TRUE(lenient->is_training);
  EXPECT_EQ(lenient->version, "");
  EXPECT_FALSE(lenient->sub_elements);
}

// A rename cannot cross file systems, so moving from /dev/shm to a temporary folder that lies
// elsewhere needs a copy, which has to carry the mode over.
TEST_F(PackageTest, MoveFileFromAnotherFileSystemKeepsTheMode) {
  char shm[] = "/dev/shm/move-file-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so shm must be a writable array and is used as a
  // path only after this line.
  if (!fs::is_directory("/dev/shm") || ::mkdtemp(shm) == nullptr) GTEST_SKIP() << "no tmpfs at /dev/shm";
  fs::path src = fs::path(shm) / "pkg.zip";
  std::ofstream(src) << "package bytes";
  ::chmod(src.c_str(), 0750);
  // The folders between root_ and the file do not exist yet, so MoveFile has to create them.
  fs::path dst = root_ / "data" / "elements" / "packages" / "v.zip";
  auto moved = MoveFile(src.string(), dst.string());
  // Cleared before the next ASSERT, which may leave the test; TearDown removes only root_.
  fs::remove_all(shm);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(Read(dst), "package bytes");
  EXPECT_EQ(Mode(dst), 0750u);

  // A file moved onto itself stays.
  ASSERT_TRUE(MoveFile(dst.string(), dst.string()));
  EXPECT_EQ(Read(dst), "package bytes");
  // Both names lead to one inode. POSIX rename does nothing in that case, and a copy that first
  // truncated dst would lose the source's bytes with it.
  fs::path alias = root_ / "alias.zip";
  fs::create_hard_link(dst, alias);
  ASSERT_TRUE(MoveFile(alias.string(), dst.string()));
  EXPECT_EQ(Read(dst), "package bytes");
}

}  // namespace
}  // namespace qanto::installer
