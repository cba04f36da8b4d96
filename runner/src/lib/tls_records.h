#pragma once

// The protection of TLS 1.3 records for the element links' streams, done
// here instead of by OpenSSL once a connection's handshake is done. OpenSSL
// seals and opens one record at a time on the thread that writes or reads,
// each through a buffer of its own that the record is copied out of: for a
// 6 MB frame that is more work than the rest of the link does. A record
// carries its own nonce (its sequence number), so once the boundaries are
// known, the records of a batch are sealed or opened apart, on several
// cores, straight from the writer's bytes and into the reader's buffer.
//
// OpenSSL hands out the traffic secrets only through the key log callback
// that `keep_traffic_secrets` sets on a context; they stay in memory, and
// are cleansed once the keys are made.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "runner/src/lib/memory.h"

namespace qanto::runner {

// The first application traffic secret of one direction.
struct TrafficSecret {
  std::array<unsigned char, EVP_MAX_MD_SIZE> bytes{};
  std::size_t size = 0;
  ~TrafficSecret();
  void cleanse();
};
// A connection's own (write) and its peer's (read) secrets.
struct TrafficSecrets {
  TrafficSecret read;
  TrafficSecret write;
};

// Makes the connections of `ctx` hand their traffic secrets to the
// TrafficSecrets that `watch_traffic_secrets` names.
void keep_traffic_secrets(SSL_CTX* ctx);
// `secrets` (which must outlive `ssl`) receive `ssl`'s traffic secrets, if
// its context keeps them.
void watch_traffic_secrets(SSL* ssl, TrafficSecrets* secrets);

// What the sealer and the opener share: one direction's keys, one cipher
// context per thread that works on its records, and the threads.
class RecordLayer {
 public:
  ~RecordLayer();
  RecordLayer(const RecordLayer&) = delete;
  RecordLayer& operator=(const RecordLayer&) = delete;

 protected:
  // The suite's AEAD, its hash, and its key's size.
  struct Suite {
    const EVP_CIPHER* cipher;
    const EVP_MD* digest;
    std::size_t key_size;
  };
  // The suite of `ssl`, whose handshake has just ended: none unless it is
  // TLS 1.3 with one of the AEADs known here.
  static const Suite* suite_of(SSL* ssl);

  RecordLayer(const Suite& suite, const TrafficSecret& secret, bool sealing);
  // Makes the key and IV of the current secret and starts the sequence
  // again; false when OpenSSL fails.
  bool derive_keys();
  // The secret that follows the current one, and its keys.
  bool update_keys();
  std::array<unsigned char, 12> nonce(std::uint64_t sequence) const;
  // Calls `work(job, context)` for every job below `jobs`, on the caller's
  // thread and, for batches worth sharing, on the helpers as well; returns
  // when all are done. A batch that the helpers start on lets the caller
  // do `meanwhile` (unless null) first.
  void run(std::size_t jobs, const std::function<void(std::size_t, EVP_CIPHER_CTX*)>& work,
           const std::function<void()>* meanwhile = nullptr);

  std::uint64_t sequence_ = 0;

 private:
  class Crew;

  const Suite& suite_;
  const bool sealing_;
  std::array<unsigned char, EVP_MAX_MD_SIZE> secret_{};
  std::size_t secret_size_;
  std::array<unsigned char, EVP_MAX_KEY_LENGTH> key_{};
  std::array<unsigned char, 12> iv_{};
  // One per thread that works; the first is the caller's.
  std::vector<EVP_CIPHER_CTX*> contexts_;
  // Started by the first batch worth sharing.
  std::unique_ptr<Crew> crew_;
};

// Seals what a connection writes.
class RecordSealer : public RecordLayer {
 public:
  // A sealer for `ssl`'s writing, whose handshake has just ended and whose
  // write secret `secret` caught; none when the suite is not one known here.
  // Cleanses `secret`.
  static std::unique_ptr<RecordSealer> after_handshake(SSL* ssl, TrafficSecret& secret);
  ~RecordSealer();

  // Seals up to `limit` bytes of `pieces` in records of application data
  // appended to `out`: full ones made straight from the pieces, and small
  // pieces gathered. The bytes taken; false when OpenSSL fails.
  bool seal(std::span<const std::span<const std::uint8_t>> pieces, std::size_t limit, RawBytes& out,
            std::size_t& taken);
  // The close notification.
  bool seal_close_notify(RawBytes& out);

 private:
  struct Job;
  using RecordLayer::RecordLayer;
  bool seal_one(EVP_CIPHER_CTX* ctx, const Job& job) const;

  std::vector<Job> jobs_;
  // Small pieces gathered into whole records.
  RawBytes staging_;
};

// What a reader does to the bytes a read places, `offset` bytes into the
// read: called once for every byte placed, on the thread that placed it
// (any of the crew's), while the bytes are still in its cache. Bytes past
// what the read places may be handed to it as well; they are placed again.
using Placed = std::function<void(std::span<std::uint8_t> bytes, std::size_t offset)>;

// Opens what a connection reads.
class RecordOpener : public RecordLayer {
 public:
  // What a call to `open` ran into besides application data.
  enum class Event {
    kNone,
    // The peer asked for a key update in turn: the connection's writing
    // side must send one.
    kKeyUpdateRequested,
    // The peer's close notification; every later call says so again.
    kClosed,
    // `reason` (an OpenSSL reason code of the SSL library) tells why; every
    // later call says so again.
    kFailed,
  };
  struct Opened {
    std::size_t consumed = 0;
    std::size_t placed = 0;
    Event event = Event::kNone;
    int reason = 0;
  };

  // An opener for `ssl`'s reading, whose handshake has just ended and whose
  // read secret `secret` caught; none when the suite is not one known here
  // or OpenSSL holds input already. Cleanses `secret`.
  static std::unique_ptr<RecordOpener> after_handshake(SSL* ssl, TrafficSecret& secret);
  ~RecordOpener();

  // Opens the whole records at the start of `input` into `out`, as many as
  // fit, and places what fits of the first one that does not (the rest is
  // placed by the next call, before anything else). `consumed` bytes of
  // `input` are done with. Nothing consumed or placed, and no event: more
  // input is needed. `placed`, unless null, is called for what is placed,
  // `out` being `offset` bytes into the read. While the helpers open a
  // batch, the caller does `meanwhile` (unless null): it may add input
  // behind `input`, for the next call.
  Opened open(std::span<const std::uint8_t> input, std::span<std::uint8_t> out, const Placed* placed,
              std::size_t offset, const std::function<void()>* meanwhile);
  // Whether plaintext of an opened record waits for the next call.
  bool has_plaintext() const { return spill_begin_ < spill_end_; }

 private:
  struct Job;
  enum class Step { kData, kLastData, kStop };

  using RecordLayer::RecordLayer;
  bool open_one(EVP_CIPHER_CTX* ctx, Job& job) const;
  // Takes an opened record in turn: how much of its room holds data, and
  // whether the records after it can be taken as they were opened.
  Step accept(Job& job, std::size_t& data, Opened& opened);
  Step handshake_message(std::span<const std::uint8_t> message, Opened& opened);
  Opened fail(Opened opened, int reason);

  std::vector<Job> jobs_;
  // Plaintext of a record that did not fit the caller's room.
  RawBytes spill_;
  std::size_t spill_begin_ = 0;
  std::size_t spill_end_ = 0;
  Event ended_ = Event::kNone;
  int reason_ = 0;
};

}  // namespace qanto::runner
