#include "runner/src/frame/compression.h"

#include <algorithm>
#include <array>
#include <memory>
#include <thread>

// For ZSTD_decompressBound.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "runner/src/lib/memory.h"

namespace qanto::runner::frame {
namespace {

constexpr int kLevel = 1;
// Contents of at least this size (image-sized ones) are compressed by zstd
// worker threads in pieces of kJobSize, still into one frame, or stored in
// raw blocks when samples show zstd cannot shrink them; below it the
// hand-over to the workers costs more than it saves. zstd takes no smaller
// job than 512 KiB; a 6 MB image in twelve of them compresses in about
// two thirds of the time it takes in six of 1 MiB.
constexpr std::size_t kWorkersFrom = std::size_t{2} << 20;
constexpr int kJobSize = 512 << 10;
constexpr unsigned kMaxWorkers = 12;
// What a compression hook gets at once, at most: well within a core's cache.
constexpr std::size_t kPlacedPiece = std::size_t{64} << 10;
// zstd's smallest window and its default limit for decompression.
constexpr int kMinWindowLog = 10;
constexpr int kMaxWindowLog = 27;
// How much larger than its compressed form a content may be before its
// declared bound is no longer taken on trust for one allocation.
constexpr std::size_t kPlausibleRatio = 32;

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

Error ZstdError(std::string_view context, std::size_t code) {
  return Errorf("{}: {}", context, ZSTD_getErrorName(code));
}

// Each thread keeps one compressor and one decompressor and resets it for
// every content: making them anew costs more than compressing a small
// content. Freed when the thread ends.
ZSTD_CCtx* thread_cctx() {
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  return cctx.get();
}

ZSTD_DCtx* thread_dctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  return dctx.get();
}

// The zstd worker threads for a content of `size` bytes: none for small
// contents; otherwise one per job, within the cores other than the caller's.
int workers_for(std::size_t size) {
  if (size < kWorkersFrom) return 0;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t jobs = (size + kJobSize - 1) / kJobSize;
  return static_cast<int>(std::min<std::size_t>({jobs, kMaxWorkers, cores > 1 ? cores - 1 : 0}));
}

// Whether zstd cannot shrink `input` at all (random bytes, data compressed
// already), judged by a sample from every stretch of kJobSize.
bool incompressible(ZSTD_CCtx* cctx, std::span<const std::uint8_t> input) {
  constexpr std::size_t kSample = std::size_t{8} << 10;
  thread_local std::array<std::uint8_t, ZSTD_COMPRESSBOUND(kSample)> scratch;
  for (std::size_t at = (kJobSize - kSample) / 2; at + kSample <= input.size(); at += kJobSize) {
    const std::size_t n = ZSTD_compressCCtx(cctx, scratch.data(), scratch.size(), input.data() + at, kSample, kLevel);
    if (ZSTD_isError(n) || n < kSample) return false;
  }
  return true;
}

// zstd keeps what it cannot shrink in raw blocks of up to kRawBlock, as
// stored_frame below does, and copies each whole between the content and the
// frame, where the first lies kRawBlockAt bytes in (behind the frame's and
// its own header) and each later one 3 bytes further than in the content.
// Whether those copies would be slow (see copy_bytes) with the content at
// `content` and the frame at `frame`, copied into the frame or out of it.
constexpr std::size_t kRawBlock = std::size_t{128} << 10;
constexpr std::size_t kRawBlockAt = 9;

bool raw_copies_slow(const std::uint8_t* content, const std::uint8_t* frame, std::size_t size, bool into_frame) {
  for (std::size_t at = 0, block = 0; at < size; at += kRawBlock, ++block) {
    const std::uint8_t* in_frame = frame + kRawBlockAt + block * (kRawBlock + 3);
    const std::size_t n = std::min(kRawBlock, size - at);
    if (into_frame ? slow_as_one_copy(in_frame, content + at, n) : slow_as_one_copy(content + at, in_frame, n)) {
      return true;
    }
  }
  return false;
}

// An empty buffer with room for `capacity` bytes, for one side of the raw
// blocks' copies: when `slow` says that the first one taken would make them
// slow, a second one is taken while it is held, and so lies elsewhere. Not
// from kOwnMappingFrom on, where one more would lie no better and only
// double the memory of the frame.

template <typename Slow>
Bytes buffer_for_raw_copies(std::size_t capacity, Slow slow) {
  Bytes out;
  out.reserve(capacity);
  if (capacity >= kOwnMappingFrom || !slow(out.data())) return out;
  Bytes other;
  other.reserve(capacity);
  if (slow(other.data())) return out;
  return other;
}

// A frame of raw blocks, which is what zstd itself makes of a content it
// cannot shrink; written here at the speed of a copy, where zstd would take
// several times as long to find that nothing shrinks. The header declares
// no content size and a window of one block.
constexpr std::uint8_t kWindowOfOneBlock = (17 - 10) << 3;
constexpr std::array<std::uint8_t, 6> kStoredHeader{0x28, 0xB5, 0x2F, 0xFD, 0x00, kWindowOfOneBlock};

std::size_t stored_blocks(std::size_t size) { return std::max<std::size_t>(1, (size + kRawBlock - 1) / kRawBlock); }

std::size_t stored_frame_size(std::size_t size) { return kStoredHeader.size() + stored_blocks(size) * 3 + size; }

// Block header, little-endian: size, then the type (0, raw) and the
// last-block bit.
std::array<std::uint8_t, 3> raw_block_header(std::size_t size, bool last) {
  const std::uint32_t head = static_cast<std::uint32_t>(size << 3) | (last ? 1u : 0u);
  return {static_cast<std::uint8_t>(head), static_cast<std::uint8_t>(head >> 8),
          static_cast<std::uint8_t>(head >> 16)};
}

Bytes stored_frame(std::span<const std::uint8_t> input, const WrittenHook& placed) {
  const std::size_t blocks = stored_blocks(input.size());
  Bytes out;
  out.reserve(stored_frame_size(input.size()));
  // Appended without zero-filling first; offered to the hook in pieces of
  // kPlacedPiece as they fill.
  std::size_t offered = 0;
  const auto offer = [&] {
    if (placed && out.size() > offered) placed(std::span(out.data() + offered, out.size() - offered), offered);
    offered = out.size();
  };
  const auto append = [&](const std::uint8_t* bytes, std::size_t n) {
    while (n > 0) {
      const std::size_t take = std::min(n, kPlacedPiece - (out.size() - offered));
      append_bytes(out, std::span(bytes, take));
      bytes += take;
      n -= take;
      if (out.size() - offered == kPlacedPiece) offer();
    }
  };
  append(kStoredHeader.data(), kStoredHeader.size());
  for (std::size_t block = 0; block < blocks; ++block) {
    const std::size_t at = block * kRawBlock;
    const std::size_t size = std::min(kRawBlock, input.size() - at);
    const auto head = raw_block_header(size, block + 1 == blocks);
    append(head.data(), head.size());
    append(input.data() + at, size);
  }
  offer();
  return out;
}

// Whether compress_content keeps `input` in raw blocks.
bool stored_as_raw_blocks(ZSTD_CCtx* cctx, std::span<const std::uint8_t> input) {
  return input.size() >= kWorkersFrom && incompressible(cctx, input);
}

// One content, compressed; compress() adds the shortcut for empty input.
Result<Bytes> compress_content(std::span<const std::uint8_t> input, const WrittenHook& placed) {
  ZSTD_CCtx* cctx = thread_cctx();
  if (cctx == nullptr) return Error::New("cannot create zstd compressor");
  if (stored_as_raw_blocks(cctx, input)) return stored_frame(input, placed);
  const int workers = workers_for(input.size());
  // Nothing of an earlier content (nor of a failed one, nor of the samples)
  // carries over.
  std::size_t rc = ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  if (ZSTD_isError(rc)) return ZstdError("cannot reset zstd compressor", rc);
  rc = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kLevel);
  if (ZSTD_isError(rc)) return ZstdError("cannot set compression level", rc);
  // A streaming frame: the receiver learns the size only by reading it.
  rc = ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  if (ZSTD_isError(rc)) return ZstdError("cannot clear content size flag", rc);
  if (workers > 0) {
    // A zstd built without threads refuses; the content is then compressed
    // on this thread alone.
    if (!ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, workers))) {
      rc = ZSTD_CCtx_setParameter(cctx, ZSTD_c_jobSize, kJobSize);
      if (ZSTD_isError(rc)) return ZstdError("cannot set the compression job size", rc);
    }
  }

  // compressBound leaves room for everything; the output grows past it
  // only if zstd says so. With a hook the output is offered (and so
  // zero-filled) one piece at a time, each while it is in the cache.
  const std::size_t bound = ZSTD_compressBound(input.size());
  const std::size_t piece = placed ? kPlacedPiece : bound;
  // With room for the bound zstd compresses straight from the input.
  Bytes out = buffer_for_raw_copies(bound, [&](const std::uint8_t* frame) {
    return raw_copies_slow(input.data(), frame, input.size(), true);
  });
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  ZSTD_outBuffer o{nullptr, 0, 0};
  std::size_t left = 1;
  while (left != 0) {
    if (o.pos == out.size()) {
      out.resize(out.size() + (out.size() < bound ? std::min(piece, bound - out.size()) : std::max(piece, left)));
      o.dst = out.data();
      o.size = out.size();
    }
    const std::size_t before = o.pos;
    left = ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_end);
    if (ZSTD_isError(left)) return ZstdError("cannot compress", left);
    if (placed && o.pos > before) placed(std::span(out.data() + before, o.pos - before), before);
  }
  out.resize(o.pos);
  return out;
}

}  // namespace

Result<Bytes> compress(std::span<const std::uint8_t> input, const WrittenHook& placed) {
  // An empty content (the second content of most frames, both of a close
  // frame) always gives the same frame: made once.
  if (input.empty()) {
    static const Result<Bytes> empty = compress_content({}, {});
    if (placed && empty) {
      Bytes copy = *empty;
      placed(std::span(copy), 0);
      return copy;
    }
    return empty;
  }
  return compress_content(input, placed);
}

std::optional<std::size_t> stored_size(std::span<const std::uint8_t> input) {
  ZSTD_CCtx* cctx = thread_cctx();
  if (cctx == nullptr || !stored_as_raw_blocks(cctx, input)) return std::nullopt;
  return stored_frame_size(input.size());
}

void write_stored(std::span<const std::uint8_t> input, std::size_t offset, std::span<std::uint8_t> out) {
  const std::size_t end = offset + out.size();
  // The part of the frame's stretch [at, at + bytes.size()) that `out`
  // covers.
  const auto put = [&](std::size_t at, std::span<const std::uint8_t> bytes) {
    const std::size_t from = std::max(offset, at);
    const std::size_t to = std::min(end, at + bytes.size());
    if (from < to) copy_bytes(out.data() + (from - offset), bytes.data() + (from - at), to - from);
  };
  put(0, kStoredHeader);
  const std::size_t blocks = stored_blocks(input.size());
  constexpr std::size_t kStride = kRawBlock + 3;
  const std::size_t past_header = offset > kStoredHeader.size() ? offset - kStoredHeader.size() : 0;
  for (std::size_t block = past_header / kStride; block < blocks; ++block) {
    const std::size_t at = kStoredHeader.size() + block * kStride;
    if (at >= end) break;
    const std::size_t size = std::min(kRawBlock, input.size() - block * kRawBlock);
    put(at, raw_block_header(size, block + 1 == blocks));
    put(at + 3, input.subspan(block * kRawBlock, size));
  }
}

Result<Bytes> decompress(std::span<const std::uint8_t> input, std::size_t max_size) {
  if (input.empty()) return Bytes{};
  ZSTD_DCtx* dctx = thread_dctx();
  if (dctx == nullptr) return Error::New("cannot create zstd decompressor");
  const std::size_t reset = ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
  if (ZSTD_isError(reset)) return ZstdError("cannot reset zstd decompressor", reset);
  // No window beyond what a content within the ceiling can need (zstd's own
  // limit stays the upper bound).
  int window_log = kMinWindowLog;
  while (window_log < kMaxWindowLog && (std::size_t{1} << window_log) < max_size) ++window_log;
  const std::size_t rc = ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, window_log);
  if (ZSTD_isError(rc)) return ZstdError("cannot limit the zstd window", rc);

  // Usually the frames' blocks bound the output closely: then one buffer of
  // that size takes it in one pass. A bound far beyond what the input could
  // plausibly hold (or beyond the ceiling) is not trusted with an
  // allocation; the streaming path below grows step by step instead.
  const unsigned long long bound = ZSTD_decompressBound(input.data(), input.size());
  const std::size_t plausible = input.size() * kPlausibleRatio + (std::size_t{1} << 20);
  if (bound != ZSTD_CONTENTSIZE_ERROR && bound <= max_size && bound <= plausible) {
    Bytes out = buffer_for_raw_copies(static_cast<std::size_t>(bound), [&](const std::uint8_t* content) {
      return raw_copies_slow(content, input.data(), static_cast<std::size_t>(bound), false);
    });
    out.resize(static_cast<std::size_t>(bound));
    const std::size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), input.data(), input.size());
    if (ZSTD_isError(n)) return ZstdError("invalid zstd content", n);
    out.resize(n);
    return out;
  }

  // Start near the expected size and double up to the ceiling: a small
  // hostile input cannot make us reserve the ceiling at once.
  const std::size_t start = std::max<std::size_t>(ZSTD_DStreamOutSize(), input.size() * 2);
  Bytes out(std::min(start, max_size));
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  std::uint8_t probe = 0;
  for (;;) {
    // With the output at the ceiling, one byte more tells whether anything
    // is left to come.
    ZSTD_outBuffer probe_buffer{&probe, 1, 0};
    ZSTD_outBuffer* target = &o;
    if (o.pos == o.size) {
      if (out.size() < max_size) {
        out.resize(std::min(max_size, std::max(out.size() * 2, out.size() + ZSTD_DStreamOutSize())));
        o.dst = out.data();
        o.size = out.size();
      } else {
        target = &probe_buffer;
      }
    }
    const std::size_t hint = ZSTD_decompressStream(dctx, target, &in);
    if (ZSTD_isError(hint)) return ZstdError("invalid zstd content", hint);
    if (probe_buffer.pos != 0) return Errorf("zstd content is larger than {} bytes", max_size);
    if (in.pos == in.size) {
      // 0: every frame is complete. Otherwise zstd wants more input unless
      // it only ran out of room.
      if (hint == 0) break;
      if (target->pos < target->size) return Error::New("invalid zstd content: frame is truncated");
    }
  }
  out.resize(o.pos);
  return out;
}

Result<std::optional<Data>> data_for_send(std::int32_t message_type, std::string content_type,
                                          std::span<const std::uint8_t> content,
                                          std::span<const std::uint8_t> content2, const WrittenHook& placed) {
  if (message_type == kMessageTypeNoContents) return std::optional<Data>();
  auto first = compress(content, placed);
  if (!first) return first.error().Wrap("cannot compress content");
  auto second = compress(content2);
  if (!second) return second.error().Wrap("cannot compress content2");
  return std::optional<Data>(Data{std::move(content_type), std::move(*first), std::move(*second)});
}

}  // namespace qanto::runner::frame
