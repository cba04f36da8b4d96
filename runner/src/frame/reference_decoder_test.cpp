// Cross-checks the encoder against the independent Python reader in
// testdata/reference_decoder.py, which also decompresses the contents with
// python3-zstandard.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "runner/src/frame/compression.h"
#include "runner/src/frame/message_frame.h"

namespace qanto::runner::frame {
namespace {

namespace fs = std::filesystem;

// The loop variable is unsigned because a plain char may be signed, and a byte such as 0xC3 would
// then format as a negative number instead of "c3". Hex keeps quotes, newlines and binary bytes
// out of the JSON text.
std::string HexOf(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

std::string HexOf(const Bytes& bytes) {
  return HexOf(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Each test gets its own directory. Write fills it with pairs of files, the expected fields as
// JSON and the encoded frame as binary, and RunReference then passes the whole directory to the
// script, so it must come after the last Write.
class ReferenceDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("frames-{}-{}", ::getpid(), std::random_device{}());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The plain contents are passed only when the frame carries really compressed data. A null
  // pointer leaves its key out, and without f.data both pointers are ignored.
  void Write(const MessageFrame& f, const Bytes* plain_content, const Bytes* plain_content2) {
    boost::json::object want;
    want["message_type"] = f.message_type;
    want["message_id"] = HexOf(f.message_id);
    want["route"] = HexOf(f.route);
    want["frame_data"] = HexOf(f.frame_data);
    want["no_ack"] = f.no_ack;
    want["slot"] = HexOf(f.slot);
    if (f.data) {
      boost::json::object data;
      data["content_type"] = HexOf(f.data->content_type);
      data["content"] = HexOf(f.data->content);
      data["content2"] = HexOf(f.data->content2);
      if (plain_content) data["plain_content"] = HexOf(*plain_content);
      if (plain_content2) data["plain_content2"] = HexOf(*plain_content2);
      want["data"] = std::move(data);
    } else {
      want["data"] = nullptr;
    }
    const std::string name = fmt::format("{:05}", count_++);
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before another process reads it.
    std::ofstream(dir_ / (name + ".json")) << boost::json::serialize(want);
    const Bytes bytes = encode(f);
    std::ofstream(dir_ / (name + ".bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  int RunReference() {
    const fs::path script = fs::path(QANTO_SOURCE_DIR) / "runner/src/frame" / "testdata" / "reference_decoder.py";
    const std::string command = fmt::format("/usr/bin/python3 '{}' '{}'", script.string(), dir_.string());
    return std::system(command.c_str());
  }

  fs::path dir_;
  int count_ = 0;
};

TEST_F(ReferenceDecoderTest, AgreesOnRandomFrames) {
  // The fixed seed, with plain modulo instead of a library distribution, makes the same draws on
  // each run.
  std::mt19937_64 rng(7);
  auto pick = [&](std::uint64_t n) { return static_cast<std::size_t>(rng() % n); };
  // Whole pieces are appended until at least n bytes are reached, so no UTF-8 sequence is cut and
  // the result may run up to three bytes over.
  auto text = [&](std::size_t n) {
    static const std::vector<std::string> pieces = {"a", "Z", "0", " ", "\"", "\n", "é", "✓", "𝄞", "-"};
    std::string s;
    while (s.size() < n) s += pieces[pick(pieces.size())];
    return s;
  };
  auto bytes = [&](std::size_t n) {
    const unsigned lo = pick(256);
    // The cap keeps lo + span within a byte: with lo 250 and a drawn 15, span becomes 5 and the
    // values run from 250 to 255.
    const unsigned span = std::min<unsigned>(255 - lo, std::vector<unsigned>{0, 1, 2, 3, 4, 5, 6, 15, 16, 255}[pick(10)]);
    Bytes b(n);
    for (auto& v : b) v = static_cast<std::uint8_t>(lo + pick(span + 1));
    return b;
  };

  for (int i = 0; i < 400; ++i) {
    MessageFrame f;
    f.message_type = static_cast<std::int32_t>(rng());
    if (pick(2)) f.message_type = static_cast<std::int32_t>(pick(70000));
    f.message_id = text(36);
    f.route = text(pick(3) == 0 ? 0 : pick(400));
    // One frame in ten gets a text longer than 65535 bytes, more than a 16-bit length can hold.
    f.frame_data = text(pick(10) == 0 ? 66000 + pick(100) : pick(300));
    f.no_ack = pick(2) == 1;
    f.slot = text(pick(12));
    if (pick(5) == 0) {
      Write(f, nullptr, nullptr);
      continue;
    }
    // Braces evaluate their items from left to right, which keeps the order of the random draws
    // fixed. These contents are raw bytes, not compressed data, hence the null pointers below.
    f.data = Data{text(pick(30)), bytes(pick(40)), bytes(pick(3000))};
    Write(f, nullptr, nullptr);
  }

  // Real contents: zstd frames of an empty input, a small one and an
  // image-like buffer.
  Bytes image(1 << 20);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>((i * 7) / 13);
  for (const Bytes& plain : {Bytes{}, Bytes{1, 2, 3}, image}) {
    MessageFrame f;
    f.message_type = 3;
    f.message_id = "00000000-0000-4000-8000-000000000000";
    f.frame_data = "{}";
    f.data = Data{"image/raw", *compress(plain), *compress(Bytes{})};
    const Bytes empty;
    Write(f, &plain, &empty);
  }

  EXPECT_EQ(RunReference(), 0);
}

}  // namespace
}  // namespace qanto::runner::frame
