// Fuzz target of the element frame decoder: any input must decode or fail
// cleanly, without crashing, hanging or allocating beyond what the input
// can hold and the frame size allows; a decoded frame must survive encoding
// and decoding again, and its contents must decompress or fail cleanly under
// the ceiling the element uses.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "runner/src/frame/compression.h"
#include "runner/src/frame/message_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qanto::runner::frame;
  auto frame = decode(std::span(data, size));
  if (!frame) return 0;

  const Bytes again = encode(*frame);
  auto back = decode(again);
  if (!back || *back != *frame) std::abort();

  if (frame->data) {
    (void)decompress(frame->data->content);
    (void)decompress(frame->data->content2);
  }
  return 0;
}
