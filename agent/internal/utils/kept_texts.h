#pragma once

// Answer texts kept by key, each with the version of the data it was written
// from, so that an answer asked for again while its data is unchanged need
// not be written anew. A text is handed out only for the version it was
// written from; of two texts for one key the one of the later version stays.
// Memory is bounded: once the kept texts pass `max_bytes`, all are dropped.
// Safe for use by several threads at once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace qanto::utils {

class KeptTexts {
 public:
  explicit KeptTexts(std::size_t max_bytes) : max_bytes_(max_bytes) {}
  KeptTexts(const KeptTexts&) = delete;
  KeptTexts& operator=(const KeptTexts&) = delete;

  // The text kept for `key` when it was written from `version`, else none.
  std::shared_ptr<const std::string> Get(std::string_view key, std::uint64_t version) const;
  // Keeps `text`, written from `version`, for `key`, unless a text of a
  // later version is kept for it already.
  void Put(std::string_view key, std::uint64_t version, std::string text);

 private:
  struct Entry {
    std::uint64_t version = 0;
    std::shared_ptr<const std::string> text;
  };

  const std::size_t max_bytes_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::size_t bytes_ = 0;
};

}  // namespace qanto::utils
