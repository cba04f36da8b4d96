#pragma once

// The metadata of one frame as the element SDK gives it: image geometry and
// pixel type, regions of interest with their classes, headers and a frame
// identifier. It travels as compact JSON in the frame data of an element
// frame; the receiver hands that text on unchanged.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qanto::runner::frame {

struct Classification {
  std::string label;
  double confidence = 0;
};

struct RegionOfInterest {
  double start_x = 0;
  double start_y = 0;
  double end_x = 0;
  double end_y = 0;
  std::vector<Classification> classes;
};

// One output link target: the downstream element's key and its input slot.
struct HostSlot {
  std::string key;
  std::string slot;
};

struct FrameData {
  std::uint64_t height = 0;
  std::uint64_t width = 0;
  std::uint64_t channels = 0;
  std::string dtype;
  std::vector<RegionOfInterest> rois;
  std::string color_space;
  std::string frame_id;
  // Free-form headers in the order they were read; the keys are distinct.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string other_data;

  // Compact JSON (no blanks between tokens), members in declaration order;
  // doubles in their shortest round-trip form with a fraction part, NaN and
  // infinities as null.
  std::string to_string() const;
};

}  // namespace qanto::runner::frame
