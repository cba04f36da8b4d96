/*
 * Checks UvInstaller's application environment and its download of the uv release. The first tests
 * put a shell script in uv's place that notes how it was called. The download tests publish small
 * archives through a local release server, run CheckUV in a child process with its own settings,
 * and then judge from the parent by what the server was asked for and which files remain. Parent
 * and child share only the test's folder and the server, so whatever a child finds wrong travels
 * back as its exit code and a line on stderr.
 */
#include "agent/internal/installer/uv.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "agent/internal/api/fake_server_testing.h"
#include "agent/internal/utils/httpclient/http_client.h"
#include "agent/internal/core/log_capture.h"
#include "agent/internal/utils/files.h"

namespace qanto::installer {
namespace {
namespace fs = std::filesystem;

class UvInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("uv-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder of the same name may remain from an earlier run whose process id has come round
    // again.
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "data");
  }
  void TearDown() override { fs::remove_all(root_); }

  // A uv stand-in that records its arguments and environment, then runs the
  // given shell lines.
  void FakeUv(const std::string& lines) {
    std::string path = (root_ / "bin" / "uv").string();
    std::ofstream out(path);
    // "calls" grows by one line per run, so its lines count the runs; "env" is overwritten and
    // shows the last run only. The shell may add variables of its own there, such as PWD, so tests
    // search the text instead of comparing all of it.
    out << "#!/bin/sh\n"
        << "echo \"$@\" >> " << (root_ / "calls").string() << "\n"
        << "env > " << (root_ / "env").string() << "\n"
        << lines << "\n";
    // Closed before the script is run: its text must be flushed, and Linux refuses to execute a
    // file that is still open for writing.
    out.close();
    ::chmod(path.c_str(), 0755);
  }
  std::string Read(const std::string& name) {
    auto text = utils::ReadFile((root_ / name).string());
    // A file that cannot be read gives the empty text, so Calls() is empty when the script never
    // ran.
    return text ? *text : "";
  }
  std::string Calls() { return Read("calls"); }

  // UvInstaller holds a mutex and cannot be moved; returning the new object directly builds it in
  // the caller's place. Each call gives an installer that has no environment remembered yet.
  UvInstaller Make() { return UvInstaller((root_ / "bin").string(), (root_ / "data").string()); }
  fs::path root_;
};

TEST_F(UvInstallerTest, ExistingUvIsKept) {
  FakeUv("exit 0");
  // CheckUV wants both programs but only looks whether they exist, so this one needs no execute
  // permission.
  std::ofstream(root_ / "bin" / "uvx") << "#!/bin/sh\n";
  log::LogCapture capture;
  auto uv = Make();
  ASSERT_TRUE(uv.CheckUV());
  EXPECT_EQ(capture.Count("Checking to see if uv is installed"), 1u);
  EXPECT_EQ(capture.Count("uv is already installed"), 1u);
  EXPECT_EQ(capture.Count("uv is not installed, downloading now"), 0u);
  // The check itself does not run uv.
  EXPECT_EQ(Calls(), "");
}

TEST_F(UvInstallerTest, AppVenvIsMadeOnceWithOnlyTheUvVariables) {
  // The arguments are venv, -p, 3.10, --seed, the folder and --allow-existing, so the folder is
  // the fifth.
  FakeUv("mkdir -p \"$5\"");
  auto uv = Make();
  auto venv = uv.GetAppVenv();
  ASSERT_TRUE(venv) << venv.error().message();
  EXPECT_EQ(*venv, (root_ / "data" / ".venv").string());
  // Answered from the path remembered by the first call, which is why only one line of calls is
  // expected.
  EXPECT_EQ(*uv.GetAppVenv(), *venv);
  EXPECT_EQ(Calls(), "venv -p 3.10 --seed " + *venv + " --allow-existing\n");
  std::string env = Read("env");
  EXPECT_NE(env.find("UV_PYTHON_INSTALL_DIR=" + (root_ / "data" / "python").string() + "\n"), std::string::npos);
  EXPECT_NE(env.find("UV_CACHE_DIR=" + (root_ / "data" / ".uvcache").string() + "\n"), std::string::npos);
  EXPECT_EQ(env.find("HOME="), std::string::npos) << env;
  // The newline in front ties the match to the start of a line, so a longer name that ends in PATH
  // does not count.
  EXPECT_EQ(env.find("\nPATH="), std::string::npos) << env;
}

TEST_F(UvInstallerTest, FailedVenvIsTriedAgain) {
  FakeUv("exit 3");
  auto uv = Make();
  auto first = uv.GetAppVenv();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().message().starts_with("cannot create venv: ")) << first.error().message();
  EXPECT_FALSE(uv.GetAppVenv());
  auto calls = Calls();
  // One line per run: a failed run is not remembered, so the second GetAppVenv started uv again.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 2);
}

// The SHA-256 of a file as coreutils' sha256sum prints it: worked out
// apart from the code under test.
std::string Sha256Sum(const fs::path& path) {
  std::string command = "sha256sum '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  // sha256sum prints the 64 hex digits first and the file name after them; only the digits are
  // read, and the last byte stays zero.
  char hex[65] = {};
  size_t n = std::fread(hex, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(hex, n);
}

// Bytes that do not compress, so that cutting the archive cuts into them.
std::string Noise(size_t size) {
  // A fixed seed, so that every run of the tests gets the same bytes for the same size.
  std::mt19937 gen(7);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// The uv release served from loopback by tests/fakes/uv_release.py. The
// download runs in a child process, since settings are read once per
// process: the child sets the release address and checksum first.
class UvDownloadTest : public UvInstallerTest {
 protected:
  void SetUp() override {
    // Goes first because it empties and remakes the test's folder, in which the release folder is
    // then placed.
    UvInstallerTest::SetUp();
    fs::create_directories(root_ / "release");
    release_ = std::make_unique<api::testing::FakeServerProcess>(
        "uv_release.py", std::vector<std::string>{(root_ / "release").string()});
  }

  // Publishes a release archive (gzip-compressed tar) of `entries`, its last
  // `cut` bytes taken away; returns its SHA-256.
  std::string Publish(const std::vector<std::pair<std::string, std::string>>& entries, size_t cut = 0) {
    // Has to be the archive name that Download puts into its URL.
    fs::path path = root_ / "release" / "uv-aarch64-apple-darwin.tar.gz";
    std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), archive_write_free);
    archive_write_set_format_pax_restricted(a.get());
    archive_write_add_filter_gzip(a.get());
    EXPECT_EQ(archive_write_open_filename(a.get(), path.c_str()), ARCHIVE_OK);
    for (const auto& [name, content] : entries) {
      archive_entry* entry = archive_entry_new();
      archive_entry_set_pathname(entry, name.c_str());
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0755);
      // The size belongs in the tar header, so it is set before the header is written.
      archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
      EXPECT_EQ(archive_write_header(a.get(), entry), ARCHIVE_OK);
      archive_write_data(a.get(), content.data(), content.size());
      archive_entry_free(entry);
    }
    // Closing writes out what is still buffered, and has to happen before the file is read back.
    EXPECT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
    std::string bytes = *utils::ReadFile(path.string());
    // Cuts the compressed file, and the checksum is taken afterwards. A shortened archive thus
    // passes the checksum comparison and fails only when it is unpacked. `cut` must not exceed the
    // file's size.
    bytes.resize(bytes.size() - cut);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return Sha256Sum(path);
  }

  // Runs `body` on a new installer in a child process whose settings name
  // the loopback release and `sha256`; `body` returns what went wrong, or
  // nothing.
  void InChild(const std::string& sha256, const std::function<std::string()>& body) {
    // The variables are set before `body` makes the first use of the settings. Files the child
    // writes stay for the parent to look at; changes to variables in memory do not. std::_Exit
    // runs no destructors, so the child leaves the fixture's folder and server alone.
    EXPECT_EXIT(
        {
          std::string url = fmt::format("http://127.0.0.1:{}", release_->port());
          ::setenv("QANTO_RUNTIME_UV_RELEASE_URL", url.c_str(), 1);
          ::setenv("QANTO_RUNTIME_UV_RELEASE_SHA256", sha256.c_str(), 1);
          std::string wrong = body();
          std::fprintf(stderr, "%s\n", wrong.c_str());
          std::fflush(stderr);
          std::_Exit(wrong.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }

  // The paths the release server was asked for, oldest first.
  std::vector<std::string> Requests() {
    utils::httpclient::HttpClient client;
    auto res = client.Do({"GET", fmt::format("http://127.0.0.1:{}/__fake/requests", release_->port()), {}, std::nullopt});
    EXPECT_TRUE(res);
    std::vector<std::string> paths;
    // EXPECT_TRUE records a failure but carries on, so this return keeps the missing response from
    // being read.
    if (!res) return paths;
    boost::json::value parsed = boost::json::parse(res->body);
    for (const auto& r : parsed.as_array()) {
      paths.emplace_back(r.as_object().at("path").as_string());
    }
    return paths;
  }

  // What is left beside the tool folder and in it.
  std::vector<std::string> Left() {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      auto rel = fs::relative(e.path(), root_).string();
      // Leaves out the server's files and the data folder. The temporary download folder is made
      // beside "bin", so it would show up here if it were left behind; a result of just "bin"
      // means that it is gone and the tool folder is empty.
      if (rel.rfind("release", 0) != 0 && rel != "data") names.push_back(rel);
    }
    // Directory iteration has no fixed order, and the tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Wants the same failure from both calls: had the first left a complete pair of programs, the
  // second would succeed. `first_error` is compared as a prefix, since the rest of a message can
  // vary.
  static std::string CheckTwice(UvInstaller uv, const std::string& first_error) {
    for (int i = 0; i < 2; ++i) {
      auto checked = uv.CheckUV();
      if (checked) return "CheckUV succeeded";
      if (checked.error().message().rfind(first_error, 0) != 0) return "unexpected error: " + checked.error().message();
    }
    return "";
  }

  std::unique_ptr<api::testing::FakeServerProcess> release_;
  const std::string release_path_ = std::string("/") + kUvVersion + "/uv-aarch64-apple-darwin.tar.gz";
};

TEST_F(UvDownloadTest, WithoutAChecksumNothingIsRequested) {
  // A usable release is on offer, so it is the checksum setting alone that stops the download.
  Publish({{"uv", "uv program"}, {"uvx", "uvx program"}});
  InChild("", [&] {
    auto checked = Make().CheckUV();
    // The lambda's return type is deduced, so each return has to be a std::string and not a bare
    // literal.
    if (checked) return std::string("CheckUV succeeded");
    if (checked.error().message() != "download uv: no checksum configured for the uv release") {
      return "unexpected error: " + checked.error().message();
    }
    return std::string();
  });
  EXPECT_EQ(Requests(), std::vector<std::string>{});
  EXPECT_EQ(Left(), std::vector<std::string>{"bin"});
}

TEST_F(UvDownloadTest, BothProgramsArriveTogetherAndAreKept) {
  std::string uvx = Noise(200 * 1024);
  // The programs lie in a folder inside the archive here and at its top in other tests; both
  // layouts must unpack.
  std::string sha = Publish({{"uv-aarch64-apple-darwin/uv", "uv program"}, {"uv-aarch64-apple-darwin/uvx", uvx}});
  InChild(sha, [&] {
    log::LogCapture logs;
    if (auto checked = Make().CheckUV(); !checked) return checked.error().message();
    if (logs.Count("uv download complete") != 1) return std::string("no completion logged");
    // The next start finds both and fetches nothing.
    if (auto again = Make().CheckUV(); !again) return again.error().message();
    if (logs.Count("uv is already installed") != 1) return std::string("downloaded again");
    return std::string();
  });
  EXPECT_EQ(Requests(), std::vector<std::string>{release_path_});
  EXPECT_EQ(Left(), (std::vector<std::string>{"bin", "bin/uv", "bin/uvx"}));
  EXPECT_EQ(Read("bin/uv"), "uv program");
  EXPECT_EQ(Read("bin/uvx"), uvx);
  for (const char* name : {"uv", "uvx"}) {
    // Publish stores the entries with mode 0755; 0750 is the mode Download asks for when it
    // unpacks them.
    EXPECT_EQ(fs::status(root_ / "bin" / name).permissions(), static_cast<fs::perms>(0750)) << name;
  }
}

// A release that cannot be used leaves the tool folder as it was, with no
// half tool that the next start would take; that start downloads again.
struct BadRelease {
  const char* label;
  std::vector<std::pair<std::string, std::string>> entries;
  // Bytes taken off the end of the compressed archive; 0 leaves it whole.
  size_t cut;
  // When false, the child is given a digest of the right length that is not the archive's.
  bool checksum_matches;
  const char* error_prefix;
};

// Has GoogleTest print the short label for a parameter instead of the struct's contents.
void PrintTo(const BadRelease& c, std::ostream* os) { *os << c.label; }

class UvBadReleaseTest : public UvDownloadTest, public ::testing::WithParamInterface<BadRelease> {};

TEST_P(UvBadReleaseTest, LeavesNeitherProgramAndIsFetchedAgain) {
  const auto& c = GetParam();
  std::string sha = Publish(c.entries, c.cut);
  if (!c.checksum_matches) sha = std::string(64, '0');
  InChild(sha, [&] { return CheckTwice(Make(), c.error_prefix); });
  // One request for each of the two CheckUV calls: the failed first one did not count as an
  // installation.
  EXPECT_EQ(Requests(), (std::vector<std::string>{release_path_, release_path_}));
  EXPECT_EQ(Left(), std::vector<std::string>{"bin"});
}

// Each case stops Download at a different step. In TruncatedUvx the noise keeps the archive above
// 200 KiB, so losing 100 KiB cuts into uvx after uv has unpacked whole. In NoUvx uv unpacks and
// the search for uvx fails. ChecksumMismatch ends before the archive is written to disk. The
// labels become part of the test names, so they hold letters only.
INSTANTIATE_TEST_SUITE_P(
    Releases, UvBadReleaseTest,
    ::testing::Values(
        BadRelease{"TruncatedUvx", {{"uv", "uv program"}, {"uvx", Noise(200 * 1024)}}, 100 * 1024, true,
                   "decompress: failed to copy file contents: "},
        BadRelease{"NoUvx", {{"uv", "uv program"}}, 0, true, "decompress: file not found in archive: uvx"},
        BadRelease{"ChecksumMismatch", {{"uv", "uv program"}, {"uvx", "uvx program"}}, 0, false,
                   "download uv: checksum mismatch: "}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(UvDownloadTest, UvWithoutUvxIsDownloadedAgain) {
  // What a download that ended between the two programs left.
  std::ofstream(root_ / "bin" / "uv") << "old uv";
  std::string sha = Publish({{"uv", "uv program"}, {"uvx", "uvx program"}});
  InChild(sha, [&] {
    auto checked = Make().CheckUV();
    return checked ? std::string() : checked.error().message();
  });
  // CheckUV finds uv, misses uvx and downloads the pair, not just the absent program.
  EXPECT_EQ(Requests(), std::vector<std::string>{release_path_});
  // The rename in Download replaces the file already there, so "old uv" is gone.
  EXPECT_EQ(Read("bin/uv"), "uv program");
  EXPECT_EQ(Read("bin/uvx"), "uvx program");
}

}  // namespace
}  // namespace qanto::installer
