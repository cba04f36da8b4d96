/*
 * Looks a stored text up under a shared lock and, on a miss, runs the rewrite with no lock held
 * before storing its answer under the exclusive lock.
 */
#include "agent/internal/api/services/flow/written_texts.h"

#include <mutex>

namespace qanto::api::services::flow {

Result<WrittenTexts::Written> WrittenTexts::Get(std::string_view stored) {
  const std::size_t hash = std::hash<std::string_view>{}(stored);
  {
    std::shared_lock lock(mutex_);
    // Equal hashes do not prove equal texts, so the whole text is compared.
    if (auto it = entries_.find(hash); it != entries_.end() && it->second.stored == stored) return it->second.written;
  }
  auto rewritten = rewrite_(stored);
  if (!rewritten) return rewritten.error();
  Written written;
  if (!*rewritten) {
    written.writable = false;
  } else if (**rewritten != stored) {
    written.other = std::make_shared<const std::string>(std::move(**rewritten));
  }
  const std::size_t size = stored.size() + (written.other ? written.other->size() : 0);
  std::unique_lock lock(mutex_);
  // With a limit of 100 and 90 bytes held, a new 20 clears everything and leaves 20; a 120 clears
  // everything too and is returned without being kept.
  if (bytes_ + size > max_bytes_) {
    entries_.clear();
    bytes_ = 0;
  }
  if (size <= max_bytes_) {
    auto [it, added] = entries_.try_emplace(hash);
    // The entry may be another text with this hash, or this same text added by a thread that
    // missed at the same time. Its bytes come off first so that bytes_ stays the sum over
    // entries_.
    if (!added) bytes_ -= it->second.stored.size() + (it->second.written.other ? it->second.written.other->size() : 0);
    it->second = Entry{std::string(stored), written};
    bytes_ += size;
  }
  return written;
}

}  // namespace qanto::api::services::flow
