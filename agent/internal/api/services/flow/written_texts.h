#pragma once

// What stored JSON texts are written as once they are read and written
// again, remembered by the stored text, so that a list answer of many
// stored rows need not read each row's text anew on every request.
//
// The rewrite is a pure function of the stored text: the remembered answer
// is the one it would give now. Most stored texts were written by the same
// encoder and come back unchanged, which is remembered without a copy.
// Reading failures are not remembered. Memory is bounded: once the stored
// texts and their other forms pass `max_bytes`, everything is forgotten.
// Safe for use by several threads at once.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"

namespace qanto::api::services::flow {

class WrittenTexts {
 public:
  // Reads `stored` and writes it again: the text written, an error when it
  // does not read, or nothing when it reads but cannot be written.
  using Rewrite = std::function<Result<std::optional<std::string>>(std::string_view stored)>;

  // How a stored text is written.
  struct Written {
    bool writable = true;
    // The text written, when it is not the stored text itself.
    std::shared_ptr<const std::string> other;
  };

  WrittenTexts(Rewrite rewrite, std::size_t max_bytes) : rewrite_(std::move(rewrite)), max_bytes_(max_bytes) {}

  Result<Written> Get(std::string_view stored);

 private:
  struct Entry {
    std::string stored;
    Written written;
  };

  const Rewrite rewrite_;
  const std::size_t max_bytes_;
  std::shared_mutex mutex_;
  // By the hash of the stored text; a text whose hash another text holds
  // takes its place.
  std::unordered_map<std::size_t, Entry> entries_;
  std::size_t bytes_ = 0;
};

}  // namespace qanto::api::services::flow
