/*
 * Seals and opens TLS 1.3 records with keys derived from the secrets that the key log callback
 * catches during the handshake. Each `after_handshake` turns one caught secret into a key, an IV
 * and cipher contexts, and cleanses the secret. `seal` and `open` first lay out a batch of jobs
 * with fixed places and sequence numbers; `run` then works through them, sharing large batches
 * with the crew. The sequence number and the keys are read by all threads of a batch and change
 * only between batches, so one object takes one call at a time.
 */
#include "runner/src/lib/tls_records.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/ssl3.h>
#include <openssl/tls1.h>

namespace qanto::runner {

namespace {

constexpr std::size_t kHeader = 5;
constexpr std::size_t kTag = 16;
constexpr std::size_t kMaxPlaintext = std::size_t{1} << 14;
// Content, its type and padding, and the tag.
constexpr std::size_t kMaxCiphertext = kMaxPlaintext + 256;
constexpr std::uint8_t kApplicationData = 23;
constexpr std::uint8_t kAlert = 21;
constexpr std::uint8_t kHandshake = 22;
constexpr std::uint8_t kKeyUpdate = 24;
// Fewer records than this are done by the caller alone: handing them over
// would cost more than it saves.
constexpr std::size_t kShareFrom = 8;
// Threads that help the caller, at most: a quarter of the cores, up to this.
constexpr unsigned kMostHelpers = 3;

// One index serves all connections. The static is made once, on first use, even when handshakes on
// several threads get here together.
int secrets_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `hex` into `secret`; left empty unless all of it is hex and fits.
void parse_secret(std::string_view hex, TrafficSecret& secret) {
  // Cleared first, so a bad line leaves size 0, which both `after_handshake` functions take as no
  // secret.
  secret.cleanse();
  if (hex.size() % 2 != 0 || hex.size() / 2 > secret.bytes.size()) return;
  for (std::size_t i = 0; i < hex.size() / 2; ++i) {
    const int high = hex_value(hex[2 * i]);
    const int low = hex_value(hex[2 * i + 1]);
    // A bad digit can follow good ones, so the bytes already stored are wiped too.
    if (high < 0 || low < 0) return secret.cleanse();
    secret.bytes[i] = static_cast<unsigned char>(high << 4 | low);
  }
  secret.size = hex.size() / 2;
}

// A key log line is "<label> <client random> <secret>", the last two in
// hex. Only the first application traffic secrets are kept.
void catch_secret(const SSL* ssl, const char* line) {
  auto* secrets = static_cast<TrafficSecrets*>(SSL_get_ex_data(ssl, secrets_index()));
  if (secrets == nullptr) return;
  std::string_view text(line);
  const std::size_t label_end = text.find(' ');
  if (label_end == std::string_view::npos) return;
  const std::string_view label = text.substr(0, label_end);
  // The labels name the sender: a server reads with the client's secret and writes with its own,
  // and a client the other way round.
  const bool server = SSL_is_server(ssl) == 1;
  TrafficSecret* secret = nullptr;
  if (label == "CLIENT_TRAFFIC_SECRET_0") secret = server ? &secrets->read : &secrets->write;
  if (label == "SERVER_TRAFFIC_SECRET_0") secret = server ? &secrets->write : &secrets->read;
  if (secret == nullptr) return;
  text.remove_prefix(label_end + 1);
  const std::size_t random_end = text.find(' ');
  if (random_end == std::string_view::npos) return;
  parse_secret(text.substr(random_end + 1), *secret);
}

// HKDF-Expand-Label with an empty context, for outputs no longer than one
// hash.
bool expand_label(const EVP_MD* digest, std::span<const unsigned char> secret, std::string_view label,
                  std::span<unsigned char> out) {
  constexpr std::string_view kPrefix = "tls13 ";
  std::array<unsigned char, 2 + 1 + 6 + 16 + 1 + 1> info{};
  // With the output held to one hash, a single HMAC block is enough, and the label limit keeps
  // `info` within its 27 bytes. For "key" with 16 bytes out, `info` is 00 10, 09, "tls13 key", 00,
  // 01: 14 bytes.
  if (label.size() > 16 || out.size() > static_cast<std::size_t>(EVP_MD_get_size(digest))) return false;
  std::size_t n = 0;
  info[n++] = static_cast<unsigned char>(out.size() >> 8);
  info[n++] = static_cast<unsigned char>(out.size());
  info[n++] = static_cast<unsigned char>(kPrefix.size() + label.size());
  std::memcpy(info.data() + n, kPrefix.data(), kPrefix.size());
  n += kPrefix.size();
  std::memcpy(info.data() + n, label.data(), label.size());
  n += label.size();
  info[n++] = 0;  // the context's length
  info[n++] = 1;  // the first block
  std::array<unsigned char, EVP_MAX_MD_SIZE> block{};
  unsigned int size = 0;
  const bool made =
      HMAC(digest, secret.data(), static_cast<int>(secret.size()), info.data(), n, block.data(), &size) != nullptr;
  if (made) std::memcpy(out.data(), block.data(), out.size());
  OPENSSL_cleanse(block.data(), block.size());
  return made;
}

}  // namespace

TrafficSecret::~TrafficSecret() { cleanse(); }

void TrafficSecret::cleanse() {
  // Unlike a plain memset, this is not optimized away when the memory is about to die.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  size = 0;
}

void keep_traffic_secrets(SSL_CTX* ctx) { SSL_CTX_set_keylog_callback(ctx, &catch_secret); }

// Has to come before the handshake makes the secrets: `catch_secret` drops a line when no
// TrafficSecrets is set.
void watch_traffic_secrets(SSL* ssl, TrafficSecrets* secrets) { SSL_set_ex_data(ssl, secrets_index(), secrets); }

// Threads that work on the jobs of a batch beside the caller: the caller
// hands the batch over, does jobs of it too, and returns once all are done.
class RecordLayer::Crew {
 public:
  using Work = std::function<void(std::size_t, EVP_CIPHER_CTX*)>;

  // The first context is the caller's, so helpers start from 1. The span only refers to the
  // contexts, so their vector must not grow while the crew lives.
  explicit Crew(std::span<EVP_CIPHER_CTX* const> contexts) : contexts_(contexts) {
    for (std::size_t i = 1; i < contexts.size(); ++i) threads_.emplace_back([this, i] { help(contexts_[i]); });
  }

  ~Crew() {
    {
      // Set under the mutex, so a helper between its check and its wait cannot miss the wakeup.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wanted_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // Takes one batch at a time, since the counters are shared. `work` is kept by pointer and must
  // live until the wait below ends.
  void run(std::size_t jobs, const Work& work, const std::function<void()>* meanwhile) {
    {
      std::lock_guard lock(mu_);
      work_ = &work;
      jobs_ = jobs;
      next_ = 0;
      done_ = 0;
    }
    wanted_.notify_all();
    // The helpers may already be at work here, so `meanwhile` must not move or change the memory
    // that the jobs use.
    if (meanwhile != nullptr) (*meanwhile)();
    do_jobs(contexts_[0]);
    std::unique_lock lock(mu_);
    // The caller can run out of jobs to claim while helpers are still busy with theirs, so the
    // wait is on `done_` and not on `next_`.
    all_done_.wait(lock, [&] { return done_ == jobs_; });
    work_ = nullptr;
    jobs_ = 0;
  }

 private:
  // Claims job numbers under the lock and works without it, so each job is done once while several
  // run side by side. Which thread gets which job is not fixed.
  void do_jobs(EVP_CIPHER_CTX* ctx) {
    std::unique_lock lock(mu_);
    while (next_ < jobs_) {
      const std::size_t job = next_++;
      const Work& work = *work_;
      lock.unlock();
      work(job, ctx);
      lock.lock();
      if (++done_ == jobs_) all_done_.notify_one();
    }
  }

  void help(EVP_CIPHER_CTX* ctx) {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        // A helper that wakes after the others have claimed everything finds `next_` no longer
        // below `jobs_` and goes on waiting.
        wanted_.wait(lock, [&] { return stopping_ || next_ < jobs_; });
        if (stopping_) return;
      }
      do_jobs(ctx);
    }
  }

  const std::span<EVP_CIPHER_CTX* const> contexts_;
  std::mutex mu_;
  std::condition_variable wanted_;
  std::condition_variable all_done_;
  const Work* work_ = nullptr;
  std::size_t jobs_ = 0;
  std::size_t next_ = 0;
  std::size_t done_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

const RecordLayer::Suite* RecordLayer::suite_of(SSL* ssl) {
  // Static, because a RecordLayer keeps a reference to its suite for as long as it lives.
  static const Suite kAes128{EVP_aes_128_gcm(), EVP_sha256(), 16};
  static const Suite kAes256{EVP_aes_256_gcm(), EVP_sha384(), 32};
  static const Suite kChaCha{EVP_chacha20_poly1305(), EVP_sha256(), 32};
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  if (SSL_version(ssl) != TLS1_3_VERSION || cipher == nullptr) return nullptr;
  switch (SSL_CIPHER_get_protocol_id(cipher)) {
    case 0x1301:  // TLS_AES_128_GCM_SHA256
      return &kAes128;
    case 0x1302:  // TLS_AES_256_GCM_SHA384
      return &kAes256;
    case 0x1303:  // TLS_CHACHA20_POLY1305_SHA256
      return &kChaCha;
    default:
      return nullptr;
  }
}

// Keeps its own copy of the secret: the caller's is cleansed afterwards, and `update_keys` needs
// one to go on from. No record can be worked on until `derive_keys` has succeeded.
RecordLayer::RecordLayer(const Suite& suite, const TrafficSecret& secret, bool sealing)
    : suite_(suite), sealing_(sealing), secret_size_(secret.size) {
  std::memcpy(secret_.data(), secret.bytes.data(), secret.size);
}

RecordLayer::~RecordLayer() {
  // The helpers use the contexts, so they are joined before the contexts are freed.
  crew_.reset();
  for (EVP_CIPHER_CTX* ctx : contexts_) EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(secret_.data(), secret_.size());
  OPENSSL_cleanse(key_.data(), key_.size());
  OPENSSL_cleanse(iv_.data(), iv_.size());
}

bool RecordLayer::derive_keys() {
  // A traffic secret is as long as the suite's hash: 32 bytes for SHA-256, 48 for SHA-384. One of
  // another length, or an empty one, is refused.
  if (secret_size_ != static_cast<std::size_t>(EVP_MD_get_size(suite_.digest))) return false;
  const std::span secret(secret_.data(), secret_size_);
  if (!expand_label(suite_.digest, secret, "key", std::span(key_.data(), suite_.key_size)) ||
      !expand_label(suite_.digest, secret, "iv", iv_)) {
    return false;
  }
  if (contexts_.empty()) {
    // 8 cores give 2 helpers, 12 or more give 3. Fewer than 4, or an unknown count (0), give none,
    // and the caller's context is the only one.
    const unsigned helpers = std::min(kMostHelpers, std::thread::hardware_concurrency() / 4);
    for (unsigned i = 0; i <= helpers; ++i) {
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      if (ctx == nullptr) return false;
      contexts_.push_back(ctx);
    }
  }
  for (EVP_CIPHER_CTX* ctx : contexts_) {
    // Cipher, key and direction are set here once for each context; a record then passes only its
    // nonce, without setting up the key again.
    if (EVP_CipherInit_ex(ctx, suite_.cipher, nullptr, key_.data(), nullptr, sealing_ ? 1 : 0) != 1) return false;
  }
  // Each key counts its records from 0, so the number must restart together with the key.
  sequence_ = 0;
  return true;
}

bool RecordLayer::update_keys() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> next{};
  const std::span secret(secret_.data(), secret_size_);
  // The next secret is derived from the current one and then replaces it, so records under the old
  // keys can no longer be opened or sealed.
  const bool updated = expand_label(suite_.digest, secret, "traffic upd", std::span(next.data(), secret_size_));
  std::memcpy(secret_.data(), next.data(), secret_size_);
  OPENSSL_cleanse(next.data(), next.size());
  return updated && derive_keys();
}

std::array<unsigned char, 12> RecordLayer::nonce(std::uint64_t sequence) const {
  // The IV with the sequence number in its last 8 bytes.
  std::array<unsigned char, 12> out = iv_;
  // Sequence 0x0102 changes the last byte by 0x02 and the one before it by 0x01; the first 4 bytes
  // stay those of the IV.
  for (std::size_t i = 0; i < 8; ++i) out[out.size() - 1 - i] ^= static_cast<unsigned char>(sequence >> (8 * i));
  return out;
}

void RecordLayer::run(std::size_t jobs, const std::function<void(std::size_t, EVP_CIPHER_CTX*)>& work,
                      const std::function<void()>* meanwhile) {
  if (jobs >= kShareFrom && contexts_.size() > 1) {
    if (!crew_) {
      try {
        crew_ = std::make_unique<Crew>(contexts_);
      } catch (const std::system_error&) {
        // No threads to be had: the caller does it all.
      }
    }
    if (crew_) return crew_->run(jobs, work, meanwhile);
  }
  // The caller does the batch in order, and `meanwhile` is not called.
  for (std::size_t job = 0; job < jobs; ++job) work(job, contexts_[0]);
}

// ---- Sealing

// One record to seal: its content and where the record goes.
struct RecordSealer::Job {
  const std::uint8_t* in = nullptr;
  std::size_t size = 0;
  // An offset, since `out` may move when it grows; the pointer below is filled in once its size is
  // final.
  std::size_t at = 0;
  std::uint8_t* out = nullptr;
  std::uint8_t type = kApplicationData;
  std::uint64_t sequence = 0;
  bool sealed = false;
};

std::unique_ptr<RecordSealer> RecordSealer::after_handshake(SSL* ssl, TrafficSecret& secret) {
  std::unique_ptr<RecordSealer> sealer;
  if (const Suite* suite = suite_of(ssl); suite != nullptr && secret.size > 0) {
    // The sequence starts at 0, so nothing may have been sealed under this secret before. The
    // inherited constructor is protected, which is why make_unique cannot be used.
    sealer.reset(new RecordSealer(*suite, secret, true));
    if (!sealer->derive_keys()) sealer.reset();
  }
  secret.cleanse();
  return sealer;
}

// Defined here, where Job is complete, as destroying the vector of jobs requires.
RecordSealer::~RecordSealer() = default;

// Touches only its own context and its job's part of the output besides reading the keys' state,
// so several threads can run it at once.
bool RecordSealer::seal_one(EVP_CIPHER_CTX* ctx, const Job& job) const {
  std::uint8_t* header = job.out;
  // The content, its type byte and the tag: 100 bytes of content give a length of 117 and a record
  // of 122.
  const std::size_t length = job.size + 1 + kTag;
  // The outer type is application data for alerts too; the real type is encrypted behind the
  // content.
  header[0] = kApplicationData;
  header[1] = 3;
  header[2] = 3;
  header[3] = static_cast<std::uint8_t>(length >> 8);
  header[4] = static_cast<std::uint8_t>(length);
  std::uint8_t* body = header + kHeader;
  const auto iv = nonce(job.sequence);
  int n = 0;
  // The header goes in first as additional data, so it is authenticated but not encrypted, and
  // must be complete by now. The tag can be fetched only after the final call.
  return EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()) == 1 &&
         EVP_EncryptUpdate(ctx, nullptr, &n, header, static_cast<int>(kHeader)) == 1 &&
         (job.size == 0 || EVP_EncryptUpdate(ctx, body, &n, job.in, static_cast<int>(job.size)) == 1) &&
         EVP_EncryptUpdate(ctx, body + job.size, &n, &job.type, 1) == 1 &&
         EVP_EncryptFinal_ex(ctx, body + job.size + 1, &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTag), body + job.size + 1) == 1;
}

bool RecordSealer::seal(std::span<const std::span<const std::uint8_t>> pieces, std::size_t limit, RawBytes& out,
                        std::size_t& taken) {
  // The records: runs of a piece of a whole record or more are sealed
  // where they are; anything else is gathered into staged records.
  jobs_.clear();
  taken = 0;
  std::size_t staged = 0;
  std::size_t staging_used = 0;
  // Sized before the first job, since growing it later would move bytes that jobs point to. A
  // piece completes at most one staged record, and one may be left part full at the end: hence one
  // more than the pieces.
  staging_.resize(std::max(staging_.size(), (pieces.size() + 1) * kMaxPlaintext));
  std::size_t at = out.size();
  auto add = [&](const std::uint8_t* in, std::size_t size) {
    // The job's number is taken before it is added, so the first one gets `sequence_` itself.
    jobs_.push_back(Job{in, size, at, nullptr, kApplicationData, sequence_ + jobs_.size()});
    at += kHeader + size + 1 + kTag;
  };
  auto end_staged = [&] {
    if (staged == 0) return;
    add(staging_.data() + staging_used, staged);
    staging_used += staged;
    staged = 0;
  };
  for (std::span<const std::uint8_t> piece : pieces) {
    while (!piece.empty() && taken < limit) {
      const std::size_t room = limit - taken;
      // Only with nothing staged, or these bytes would overtake the staged ones. A piece that
      // fills the rest of the limit also counts: 30000 bytes with a limit of 20000 give records of
      // 16384 and 3616.
      if (staged == 0 && piece.size() >= std::min(kMaxPlaintext, room)) {
        const std::size_t n = std::min(kMaxPlaintext, room);
        add(piece.data(), n);
        piece = piece.subspan(n);
        taken += n;
        continue;
      }
      // Pieces of 100 and 20000 bytes, with room enough, first stage 100, then 16284 to complete a
      // record; the 3716 left are staged for the next.
      const std::size_t n = std::min({piece.size(), kMaxPlaintext - staged, room});
      copy_bytes(staging_.data() + staging_used + staged, piece.data(), n);
      staged += n;
      piece = piece.subspan(n);
      taken += n;
      if (staged == kMaxPlaintext) end_staged();
    }
  }
  end_staged();
  if (jobs_.empty()) return true;
  // Grown once for the whole batch, so the pointers set next stay valid while the threads write.
  out.resize(at);
  for (Job& job : jobs_) job.out = out.data() + job.at;
  run(jobs_.size(), [this](std::size_t job, EVP_CIPHER_CTX* ctx) { jobs_[job].sealed = seal_one(ctx, jobs_[job]); });
  // Moves past the whole batch even when a record failed, so no nonce is used twice. `out` has
  // grown by then as well, so after a false return its new bytes must not be sent.
  sequence_ += jobs_.size();
  return std::all_of(jobs_.begin(), jobs_.end(), [](const Job& job) { return job.sealed; });
}

bool RecordSealer::seal_close_notify(RawBytes& out) {
  const std::array<std::uint8_t, 2> alert{1, SSL3_AD_CLOSE_NOTIFY};
  const std::size_t at = out.size();
  out.resize(at + kHeader + alert.size() + 1 + kTag);
  // Takes the next sequence number like any record, so it must be sent after everything sealed
  // before it.
  const Job job{alert.data(), alert.size(), at, out.data() + at, kAlert, sequence_++};
  bool sealed = false;
  run(1, [&](std::size_t, EVP_CIPHER_CTX* ctx) { sealed = seal_one(ctx, job); });
  return sealed;
}

// ---- Opening

// One record to open: its header and ciphertext, where its content goes
// (room for all of the ciphertext but the type and the tag), and, once
// opened, its last byte (the type, unless it is padded) and whether it was
// authentic.
struct RecordOpener::Job {
  const std::uint8_t* record = nullptr;
  std::size_t length = 0;
  std::uint8_t* out = nullptr;
  std::uint64_t sequence = 0;
  std::uint8_t last = 0;
  bool authentic = false;
  // Whether the reader's `Placed` has been called for all of its room.
  bool finished = false;

  // `open` lets through no length below 17, so this cannot wrap around; 17 itself leaves room for
  // nothing.
  std::size_t room() const { return length - kTag - 1; }
};

std::unique_ptr<RecordOpener> RecordOpener::after_handshake(SSL* ssl, TrafficSecret& secret) {
  std::unique_ptr<RecordOpener> opener;
  // Input that OpenSSL already holds would never reach `open`, and the sequence numbers, which
  // start at 0 here, would no longer match.
  if (const Suite* suite = suite_of(ssl);
      suite != nullptr && secret.size > 0 && SSL_has_pending(ssl) == 0 && SSL_pending(ssl) == 0) {
    opener.reset(new RecordOpener(*suite, secret, false));
    if (!opener->derive_keys()) opener.reset();
  }
  secret.cleanse();
  return opener;
}

RecordOpener::~RecordOpener() = default;

// Decrypts into `job.out` before the tag is checked, so those bytes count for nothing until
// `authentic` is true. The last byte goes to `job.last` because the next record's place begins
// right behind this one's room, and another thread may be writing there.
bool RecordOpener::open_one(EVP_CIPHER_CTX* ctx, Job& job) const {
  const std::uint8_t* ciphertext = job.record + kHeader;
  const std::size_t room = job.room();
  const auto iv = nonce(job.sequence);
  int n = 0;
  std::array<unsigned char, 16> tail{};
  return EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()) == 1 &&
         EVP_DecryptUpdate(ctx, nullptr, &n, job.record, static_cast<int>(kHeader)) == 1 &&
         (room == 0 || EVP_DecryptUpdate(ctx, job.out, &n, ciphertext, static_cast<int>(room)) == 1) &&
         EVP_DecryptUpdate(ctx, &job.last, &n, ciphertext + room, 1) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTag),
                             const_cast<std::uint8_t*>(ciphertext + room + 1)) == 1 &&
         EVP_DecryptFinal_ex(ctx, tail.data(), &n) == 1;
}

RecordOpener::Opened RecordOpener::fail(Opened opened, int reason) {
  // Kept for later calls. When bytes were placed, this call reports only them, and the next one
  // finds the event in `ended_`.
  ended_ = Event::kFailed;
  reason_ = reason;
  // What was placed before the failure is delivered first.
  if (opened.placed == 0) {
    opened.event = Event::kFailed;
    opened.reason = reason;
  }
  return opened;
}

RecordOpener::Step RecordOpener::handshake_message(std::span<const std::uint8_t> message, Opened& opened) {
  // A key update, alone in its record, is the one handshake message a peer
  // sends after the handshake here (no post-handshake authentication, and
  // a client sends no tickets).
  if (message.size() != 5 || message[0] != kKeyUpdate || message[1] != 0 || message[2] != 0 || message[3] != 1) {
    opened = fail(opened, SSL_R_UNEXPECTED_MESSAGE);
  } else if (message[4] > 1) {
    opened = fail(opened, SSL_R_BAD_KEY_UPDATE);
  } else if (!update_keys()) {
    opened = fail(opened, ERR_R_INTERNAL_ERROR);
  } else if (message[4] == 1) {
    // Reported at once, even beside placed data, as it is not kept for a later call.
    opened.event = Event::kKeyUpdateRequested;
  }
  // Records behind this one were opened with the old keys. They stay unconsumed, and the next call
  // opens them again with the new ones.
  return Step::kStop;
}

// Runs on the caller's thread in record order. Only here are records consumed and the sequence
// moved on, so those after a stop are still in the input for the next call.
RecordOpener::Step RecordOpener::accept(Job& job, std::size_t& data, Opened& opened) {
  if (!job.authentic) {
    opened = fail(opened, SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC);
    return Step::kStop;
  }
  // Must come before `handshake_message`, whose key update sets the sequence back to 0.
  ++sequence_;
  opened.consumed += kHeader + job.length;
  data = job.room();
  std::uint8_t type = job.last;
  Step step = Step::kData;
  if (type == 0) {
    // Padded: the type is the last byte that is not zero, and the records
    // after this one were opened into the wrong places.
    while (data > 0 && job.out[data - 1] == 0) --data;
    if (data == 0) {
      opened = fail(opened, SSL_R_UNEXPECTED_MESSAGE);
      return Step::kStop;
    }
    // With a length of 27 the room is 10: five data bytes, 23 and four zeros, with a fifth zero in
    // `last`. The scan stops at 6, the type is the byte at index 5, and `data` ends as 5.
    type = job.out[--data];
    step = Step::kLastData;
  }
  if (type == kApplicationData) {
    // The room can be up to 16623 bytes, as the ciphertext limit allows for padding, so the
    // content needs this check of its own.
    if (data <= kMaxPlaintext) return step;
    data = 0;
    opened = fail(opened, SSL_R_DATA_LENGTH_TOO_LONG);
    return Step::kStop;
  }
  const std::span<const std::uint8_t> content(job.out, data);
  // Handshake and alert bytes lie in the reader's buffer but are not data: with 0 here they are
  // not counted as placed.
  data = 0;
  if (type == kHandshake) return handshake_message(content, opened);
  if (type != kAlert) {
    opened = fail(opened, SSL_R_UNEXPECTED_RECORD);
  } else if (content.size() != 2) {
    opened = fail(opened, SSL_R_BAD_LENGTH);
  } else if (content[1] != SSL3_AD_CLOSE_NOTIFY) {
    // OpenSSL numbers the reasons for received alerts this way: alert 40 becomes 1040.
    opened = fail(opened, SSL_AD_REASON_OFFSET + content[1]);
  } else {
    ended_ = Event::kClosed;
    if (opened.placed == 0) opened.event = Event::kClosed;
  }
  return Step::kStop;
}

RecordOpener::Opened RecordOpener::open(std::span<const std::uint8_t> input, std::span<std::uint8_t> out,
                                        const Placed* placed, std::size_t offset,
                                        const std::function<void()>* meanwhile) {
  Opened opened;
  // Spilled plaintext, and data that the crew did not see to, is seen to
  // here.
  auto finish = [&](std::size_t at, std::size_t n) {
    if (placed != nullptr && n > 0) (*placed)(out.subspan(at, n), offset + at);
  };
  // Left-over plaintext comes before any new record or stored event, which keeps the stream in
  // order. If some is still left, `out` is full.
  if (has_plaintext()) {
    const std::size_t n = std::min(out.size(), spill_end_ - spill_begin_);
    copy_bytes(out.data(), spill_.data() + spill_begin_, n);
    spill_begin_ += n;
    opened.placed = n;
    finish(0, n);
    if (has_plaintext()) return opened;
  }
  if (ended_ != Event::kNone) {
    if (opened.placed == 0) {
      opened.event = ended_;
      opened.reason = reason_;
    }
    return opened;
  }

  // The whole records whose content fits the room left, each given the
  // place it has if none before it is padded.
  jobs_.clear();
  // Only lays out the batch; what is consumed is counted in `accept`, record by record.
  std::size_t at = 0;
  std::size_t room = out.size() - opened.placed;
  std::uint8_t* place = out.data() + opened.placed;
  while (input.size() - at >= kHeader) {
    const std::uint8_t* record = input.data() + at;
    const std::size_t length = std::size_t{record[3]} << 8 | record[4];
    if (record[0] != kApplicationData || length > kMaxCiphertext || length < kTag + 1) {
      // Told once the records before it are taken.
      if (!jobs_.empty()) break;
      return fail(opened, record[0] != kApplicationData ? SSL_R_UNEXPECTED_RECORD
                          : length > kMaxCiphertext     ? SSL_R_ENCRYPTED_LENGTH_TOO_LONG
                                                        : SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC);
    }
    // The record is not all there yet, so it waits for more input.
    if (input.size() - at < kHeader + length) break;
    Job job{record, length, place, sequence_ + jobs_.size()};
    if (job.room() > room) {
      if (!jobs_.empty() || room == 0) break;
      // The first record does not fit: it is opened aside, and what fits
      // of it is placed.
      spill_.resize(kMaxCiphertext);
      job.out = spill_.data();
      jobs_.push_back(job);
      break;
    }
    jobs_.push_back(job);
    place += job.room();
    room -= job.room();
    at += kHeader + length;
  }
  if (jobs_.empty()) return opened;

  // Read only now, as the resize above may have moved the buffer.
  const std::uint8_t* spill = spill_.data();
  run(jobs_.size(), [&](std::size_t i, EVP_CIPHER_CTX* ctx) {
    Job& job = jobs_[i];
    job.authentic = open_one(ctx, job);
    // A padded record, or another type, is seen to once its data is known.
    if (placed != nullptr && job.authentic && job.last == kApplicationData && job.out != spill) {
      (*placed)(std::span(job.out, job.room()), offset + static_cast<std::size_t>(job.out - out.data()));
      job.finished = true;
    }
  }, meanwhile);
  // All records are open by now, and their results are taken strictly in order up to the first
  // that stops the batch.
  for (Job& job : jobs_) {
    std::size_t data = 0;
    const Step step = accept(job, data, opened);
    if (job.out == spill) {
      const std::size_t n = std::min(data, out.size() - opened.placed);
      copy_bytes(out.data() + opened.placed, spill, n);
      // Both are 0 when the record held no data, so nothing is left waiting.
      spill_begin_ = n;
      spill_end_ = data;
      finish(opened.placed, n);
      opened.placed += n;
    } else {
      // The loop goes on only after records that filled their room, so `opened.placed` is exactly
      // where this record was opened.
      if (!job.finished) finish(opened.placed, data);
      opened.placed += data;
    }
    if (step != Step::kData) break;
  }
  return opened;
}

}  // namespace qanto::runner
