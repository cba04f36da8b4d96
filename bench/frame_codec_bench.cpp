// Throughput of the element frame path for image-sized contents: zstd
// level-1 compression and decompression of a 4K BGR frame, and encoding and
// decoding of the element frame that carries it (compressed, as sent, and
// raw, to show the cost of the codec itself).
//
//   frame_codec_bench [ROUNDS]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "runner/src/frame/compression.h"
#include "runner/src/frame/message_frame.h"

namespace {

using namespace qanto::runner::frame;
using Clock = std::chrono::steady_clock;

// A synthetic camera-like image: smooth gradients with a little noise.
Bytes Image(std::size_t width, std::size_t height) {
  // The fixed seed gives the same pixels in each run, so compressed sizes and timings can be
  // compared between runs.
  std::mt19937 rng(1);
  Bytes out(width * height * 3);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      for (std::size_t c = 0; c < 3; ++c) {
        // About one sample in 16 draws a second number for a noise of 0 to 2, which leaves roughly
        // one in 24 changed.
        const unsigned noise = (rng() % 16 == 0) ? rng() % 3 : 0;
        // The sum can pass a byte: at the last pixel of a 4K image, 119 + 134 + 80 is 333, which
        // wraps to 77.
        out[(y * width + x) * 3 + c] = static_cast<std::uint8_t>((x / 32 + y / 16 + c * 40 + noise) & 0xFF);
      }
    }
  }
  return out;
}

// Mean wall time of one call, taken over the whole loop; rounds must be at least 1, as the total
// is divided by it.
template <typename F>
double Seconds(int rounds, F&& f) {
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) f();
  return std::chrono::duration<double>(Clock::now() - start).count() / rounds;
}

// The rate counts megabytes of 10^6: 24883200 bytes in 10 ms print as 2488.3 MB/s.
void Report(const char* what, std::size_t bytes, double seconds) {
  std::printf("%-34s %10.2f ms  %9.1f MB/s\n", what, seconds * 1e3, static_cast<double>(bytes) / seconds / 1e6);
}

MessageFrame FrameWith(Bytes content) {
  MessageFrame f;
  f.message_type = 3;
  f.message_id = "00000000-0000-4000-8000-000000000000";
  f.route = "detect";
  f.frame_data = R"({"height":2160,"width":3840,"channels":3,"dtype":"uint8","rois":[],"color_space":"BGR","frame_id":"1","headers":{},"other_data":""})";
  f.data = Data{"image/raw", std::move(content), {}};
  f.slot = "image";
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  const Bytes image = Image(3840, 2160);
  std::printf("4K BGR frame: %zu bytes, %d rounds\n", image.size(), rounds);

  Bytes compressed;
  Report("compress (zstd level 1)", image.size(), Seconds(rounds, [&] { compressed = *compress(image); }));
  std::printf("  compressed to %zu bytes (%.1f%%)\n", compressed.size(), 100.0 * compressed.size() / image.size());
  Bytes restored;
  Report("decompress", image.size(), Seconds(rounds, [&] { restored = *decompress(compressed); }));
  // Compared outside the timed loop, so the check adds nothing to the figures.
  if (restored != image) {
    std::fprintf(stderr, "decompressed bytes differ\n");
    return 1;
  }

  // Rates are per byte of the content carried, so the compressed row counts compressed bytes, not
  // image bytes.
  for (const auto& [name, content] : {std::pair{"compressed", compressed}, std::pair{"raw", image}}) {
    const MessageFrame frame = FrameWith(content);
    Bytes encoded;
    const std::string encode_label = std::string("encode frame (") + name + ")";
    const std::string decode_label = std::string("decode frame (") + name + ")";
    Report(encode_label.c_str(), content.size(), Seconds(rounds, [&] { encoded = encode(frame); }));
    bool ok = true;
    // Once a round fails, ok stays false and the later rounds skip decoding, so the label's time
    // means something only if the check below passes.
    Report(decode_label.c_str(), content.size(), Seconds(rounds, [&] { ok = ok && decode(encoded).has_value(); }));
    if (!ok) {
      std::fprintf(stderr, "decoding failed\n");
      return 1;
    }
  }

  // A 3-level mask (values 0..2) packs five values to a byte.
  Bytes mask(3840 * 2160);
  // Runs of 97 equal values cycle through 0, 1 and 2. Five such values have 3^5 = 243
  // combinations, which fit in one byte, so 8294400 values need at least 1658880 bytes.
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = static_cast<std::uint8_t>((i / 97) % 3);
  const MessageFrame packed = FrameWith(mask);
  Bytes encoded_mask;
  Report("encode frame (packed mask)", mask.size(), Seconds(rounds, [&] { encoded_mask = encode(packed); }));
  std::printf("  packed to %zu bytes\n", encoded_mask.size());
  Report("decode frame (packed mask)", mask.size(), Seconds(rounds, [&] { (void)decode(encoded_mask); }));
  return 0;
}
