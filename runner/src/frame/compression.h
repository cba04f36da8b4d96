#pragma once

// Compression of frame contents: each content is one zstd frame made at
// level 1 without dictionary and without a declared content size; reading
// accepts one or more concatenated zstd frames.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"
#include "runner/src/frame/message_frame.h"

namespace qanto::runner::frame {

// The largest decompressed content accepted unless the caller says
// otherwise: well above a 4K image with four channels.
inline constexpr std::size_t kDefaultMaxContentSize = std::size_t{256} << 20;

// One complete zstd frame of `input`; an empty input still gives a frame.
// Image-sized inputs are compressed by several zstd worker threads, kept with
// the calling thread's compressor until that thread ends. `placed`, when
// given, is called with each stretch of the output as soon as zstd has
// placed it (pieces of at most 64 KiB, every byte once, in order; offsets
// from the start of the zstd frame) and may change it: zstd does not read
// its output back.
Result<Bytes> compress(std::span<const std::uint8_t> input, const WrittenHook& placed = {});

// When `input` is a content that `compress` keeps in raw blocks (an
// image-sized one that zstd cannot shrink), the size of its zstd frame;
// nothing otherwise. That frame can then be written piece by piece, in any
// order, with `write_stored`, without compressing first.
std::optional<std::size_t> stored_size(std::span<const std::uint8_t> input);
// Bytes [offset, offset + out.size()) of the frame `compress` makes of
// such an `input`.
void write_stored(std::span<const std::uint8_t> input, std::size_t offset, std::span<std::uint8_t> out);

// The bytes of all zstd frames in `input`. A content that would grow past
// `max_size` bytes is an error, as are bytes that are not zstd and a frame
// cut short. An empty input gives empty bytes.
Result<Bytes> decompress(std::span<const std::uint8_t> input, std::size_t max_size = kDefaultMaxContentSize);

// The data part of a frame to send: none for message type 1 (whatever
// contents the caller gave); otherwise the content type and both contents,
// each compressed into its own zstd frame, empty ones included. `placed` is
// the first content's compression hook (see compress).
Result<std::optional<Data>> data_for_send(std::int32_t message_type, std::string content_type,
                                          std::span<const std::uint8_t> content,
                                          std::span<const std::uint8_t> content2, const WrittenHook& placed = {});

}  // namespace qanto::runner::frame
