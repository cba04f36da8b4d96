/*
 * Keeps texts in one map under a mutex, with bytes_ counting key and text sizes so that Put can
 * empty the map before an insert would pass the bound.
 */
#include "agent/internal/utils/kept_texts.h"

namespace qanto::utils {

std::shared_ptr<const std::string> KeptTexts::Get(std::string_view key, std::uint64_t version) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.version != version) return nullptr;
  return it->second.text;
}

void KeptTexts::Put(std::string_view key, std::uint64_t version, std::string text) {
  const std::size_t size = key.size() + text.size();
  // Tested before anything changes, so an oversized text leaves every kept one in place.
  if (size > max_bytes_) return;
  auto kept = std::make_shared<const std::string>(std::move(text));
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    // An equal version goes on and replaces the text.
    if (it->second.version > version) return;
    bytes_ -= key.size() + it->second.text->size();
    entries_.erase(it);
  }
  if (bytes_ + size > max_bytes_) {
    entries_.clear();
    bytes_ = 0;
  }
  entries_.emplace(std::string(key), Entry{version, std::move(kept)});
  bytes_ += size;
}

}  // namespace qanto::utils
