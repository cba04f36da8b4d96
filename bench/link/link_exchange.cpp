// References for the link benchmark, on the bytes of CONTENT_FILE.
//
// `block` and `epoll`: the least work a link that keeps to the element
// links' wire does per lossless frame. Two processes over loopback TLS 1.3
// with the links' cipher suites and a certificate on each end; each
// frame compressed and encoded by the runner's codec and sent as one masked
// binary websocket message; the receiver opens, unmasks and decodes it,
// answers with the encoded acknowledgement and then hands the frame to a
// second thread, which decompresses it, as an element's thread takes its
// frames; the sender reads and decodes the acknowledgement before its next
// frame. Nothing else: no opening handshake, no queues, no reactor. With
// `epoll` each read first waits in epoll_wait, as a reactor waits; with
// `block` the reads block in the socket. Prints "round trips/s: N".
//
// `plain`: the round trip under all of that, as the bench's floor makes it
// but between two C++ processes: the runner's compressed size of the
// content over plain TCP, a one-byte answer, blocking reads. Prints
// "round trips/s: N".
//
// `parts`: the runner's making of the content for a frame (compressed, with
// the zstd workers it uses for that size, or kept in raw blocks), and the
// sealing of those bytes in TLS 1.3 records of 16 KiB on one core (with the
// links' first cipher suite, the record header as associated data, as the
// TLS layer seals them).
// Prints "compression ms: N" and "sealing ms: N".
//
//   link_exchange CONTENT_FILE SECONDS block|epoll|plain|parts
//
// Every mode tunes the allocator as an element process does.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "runner/src/cert/certgen.h"
#include "runner/src/element_client/tls_client.h"
#include "runner/src/frame/compression.h"
#include "runner/src/frame/message_frame.h"
#include "runner/src/lib/memory.h"
#include "runner/src/lib/ws_frames.h"

namespace {

using namespace qanto::runner;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "link_exchange: %s\n", what);
  std::exit(1);
}

SSL_CTX* Context(bool server) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  auto key = cert::Ed25519PrivateKey::generate();
  if (!ctx || !key) Fail("cannot make a TLS context");
  auto certificate = cert::SelfSignedCertificate::create(std::move(*key), "zav");
  if (!certificate) Fail("cannot make a certificate");
  const auto& der = certificate->certificate_der();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, std::string(element_client::link_cipher_suites()).c_str()) != 1 ||
      SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(der.size()), der.data()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, certificate->key().pkey()) != 1) {
    Fail("cannot set up TLS");
  }
  // Both ends show a certificate; trust is not what is measured here.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  // A record's header and body in one read of the socket.
  SSL_CTX_set_read_ahead(ctx, 1);
  return ctx;
}

// One end's TLS connection, reading whole websocket messages.
class End {
 public:
  End(int fd, bool server, bool epoll_waits) : ssl_(SSL_new(Context(server))) {
    SSL_set_fd(ssl_, fd);
    if ((server ? SSL_accept(ssl_) : SSL_connect(ssl_)) != 1) Fail("TLS handshake failed");
    if (epoll_waits) {
      epoll_ = epoll_create1(0);
      epoll_event event{};
      event.events = EPOLLIN;
      if (epoll_ < 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) Fail("cannot wait in epoll");
    }
  }

  void Write(std::span<const std::uint8_t> bytes) {
    std::size_t written = 0;
    if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) != 1 || written != bytes.size()) {
      Fail("write failed");
    }
  }

  // One binary message (short frames only, as both ends send), unmasked;
  // false at the end of the connection.
  bool Read(frame::Bytes& message) {
    std::uint8_t head[14];
    if (!Take(head, 2)) return false;
    const bool masked = head[1] & 0x80;
    std::uint64_t size = head[1] & 0x7F;
    if (size == 126 || size == 127) {
      const std::size_t n = size == 126 ? 2 : 8;
      if (!Take(head + 2, n)) return false;
      size = 0;
      for (std::size_t i = 0; i < n; ++i) size = (size << 8) | head[2 + i];
    }
    // The key's bytes in the order they mask the payload, as the runner
    // holds a key.
    std::uint32_t key = 0;
    if (masked && !Take(reinterpret_cast<std::uint8_t*>(&key), 4)) return false;
    message.resize(size);
    if (!Take(message.data(), size)) return false;
    if (masked) ws::apply_mask(message, key);
    return true;
  }

 private:
  // `n` bytes out of the records read so far, reading more as needed.
  bool Take(std::uint8_t* into, std::size_t n) {
    while (n > 0) {
      if (begin_ == end_) {
        if (epoll_ >= 0 && SSL_has_pending(ssl_) == 0) {
          epoll_event event{};
          if (epoll_wait(epoll_, &event, 1, -1) < 0) return false;
        }
        std::size_t got = 0;
        if (n >= sizeof in_) {
          // A large payload is read straight into its place.
          if (SSL_read_ex(ssl_, into, n, &got) != 1) return false;
          into += got;
          n -= got;
          continue;
        }
        if (SSL_read_ex(ssl_, in_, sizeof in_, &got) != 1) return false;
        begin_ = 0;
        end_ = got;
      }
      const std::size_t step = std::min(n, end_ - begin_);
      std::memcpy(into, in_ + begin_, step);
      begin_ += step;
      into += step;
      n -= step;
    }
    return true;
  }

  SSL* ssl_;
  int epoll_ = -1;
  std::uint8_t in_[16 << 10];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

std::vector<std::uint8_t> WithHeader(ws::Header header, const frame::Bytes& payload) {
  std::vector<std::uint8_t> out(header.view().begin(), header.view().end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The receiving element: answers every frame, then hands it on.
[[noreturn]] void Receive(int listener, bool epoll_waits) {
  const int fd = accept(listener, nullptr, nullptr);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  End end(fd, true, epoll_waits);

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<frame::MessageFrame> queue;
  std::thread element([&] {
    for (;;) {
      frame::MessageFrame taken;
      {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return !queue.empty(); });
        taken = std::move(queue.front());
        queue.pop_front();
      }
      if (!frame::decompress(taken.data->content)) Fail("cannot decompress");
    }
  });
  element.detach();

  frame::Bytes message;
  frame::MessageFrame received;
  while (end.Read(message)) {
    if (!frame::decode_into(message, received) || !received.data) Fail("cannot decode a frame");
    const frame::Bytes ack = frame::encode(frame::ack_for(received));
    end.Write(WithHeader(ws::make_header(ws::Opcode::kBinary, ack.size(), std::nullopt), ack));
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(received));
    }
    ready.notify_one();
    received = {};
  }
  std::_Exit(0);
}

double Send(int fd, const frame::Bytes& content, double seconds, bool epoll_waits) {
  End end(fd, false, epoll_waits);
  boost::uuids::random_generator_mt19937 ids;
  frame::Bytes message;
  frame::MessageFrame ack;
  long done = 0;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline || done == 0) {
    frame::MessageFrame f;
    f.message_type = 3;
    f.message_id = boost::uuids::to_string(ids());
    f.frame_data = R"({"height": 0, "width": 0, "channels": 3, "dtype": "uint8", "rois": [], "color_space": "RGB", )"
                   R"("frame_id": ")" +
                   std::to_string(Clock::now().time_since_epoch().count()) +
                   R"(", "headers": {}, "other_data": ""})";
    auto data = frame::data_for_send(3, "application/octet-stream", content, {});
    if (!data || !*data) Fail("cannot compress");
    f.data = std::move(**data);
    f.slot = "in";
    const std::uint32_t key = ws::next_mask_key();
    frame::Bytes payload = frame::encode(f);
    ws::apply_mask(payload, key);
    const ws::Header header = ws::make_header(ws::Opcode::kBinary, payload.size(), key);
    if (payload.size() < (64 << 10)) {
      // A small message goes out in one record.
      end.Write(WithHeader(header, payload));
    } else {
      end.Write(header.view());
      end.Write(payload);
    }
    if (!end.Read(message) || !frame::decode_into(message, ack) || ack.message_id != f.message_id) {
      Fail("no acknowledgement");
    }
    ++done;
  }
  return done / std::chrono::duration<double>(Clock::now() - start).count();
}

// Whether all of `n` bytes were read (or written) through `step`.
template <typename Step>
bool Whole(std::size_t n, Step step) {
  for (std::size_t done = 0; done < n;) {
    const ssize_t got = step(done, n - done);
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// The plain round trip's receiving end: `size` bytes in, one byte out.
[[noreturn]] void ReceivePlain(int listener, std::size_t size) {
  const int fd = accept(listener, nullptr, nullptr);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::vector<std::uint8_t> in(size);
  const std::uint8_t answer = 'a';
  while (Whole(size, [&](std::size_t at, std::size_t n) { return recv(fd, in.data() + at, n, 0); }) &&
         send(fd, &answer, 1, MSG_NOSIGNAL) == 1) {
  }
  std::_Exit(0);
}

double SendPlain(int fd, std::size_t size, double seconds) {
  const std::vector<std::uint8_t> out(size, 'x');
  long done = 0;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline || done == 0) {
    std::uint8_t answer = 0;
    if (!Whole(size, [&](std::size_t at, std::size_t n) { return send(fd, out.data() + at, n, MSG_NOSIGNAL); }) ||
        recv(fd, &answer, 1, 0) != 1) {
      Fail("no answer");
    }
    ++done;
  }
  return done / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

// Milliseconds per call of `work`, called for about `seconds`.
template <typename F>
double MsPerCall(double seconds, F&& work) {
  long done = 0;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline || done == 0) {
    work();
    ++done;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / done;
}

void PrintParts(const frame::Bytes& content, double seconds) {
  frame::Bytes compressed;
  const double compression = MsPerCall(seconds / 2, [&] {
    auto data = frame::data_for_send(3, "application/octet-stream", content, {});
    if (!data || !*data) Fail("cannot compress");
    compressed = std::move((*data)->content);
  });
  constexpr std::size_t kRecord = 16 << 10;
  std::uint8_t key[32] = {}, nonce[12] = {}, tag[16];
  std::vector<std::uint8_t> sealed(kRecord + 1);
  const EVP_CIPHER* cipher = element_client::link_cipher_suites().starts_with("TLS_AES_128_GCM")
                                 ? EVP_aes_128_gcm()
                                 : EVP_chacha20_poly1305();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx || EVP_EncryptInit_ex(ctx, cipher, nullptr, key, nonce) != 1) Fail("cannot seal");
  const double sealing = MsPerCall(seconds / 2, [&] {
    for (std::size_t at = 0; at < compressed.size(); at += kRecord) {
      const std::size_t n = std::min(kRecord, compressed.size() - at);
      // The record's header, and its content type after the content.
      const std::uint8_t header[5] = {23, 3, 3, static_cast<std::uint8_t>((n + 17) >> 8),
                                      static_cast<std::uint8_t>(n + 17)};
      const std::uint8_t type = 23;
      int out = 0;
      if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
          EVP_EncryptUpdate(ctx, nullptr, &out, header, sizeof header) != 1 ||
          EVP_EncryptUpdate(ctx, sealed.data(), &out, compressed.data() + at, static_cast<int>(n)) != 1 ||
          EVP_EncryptUpdate(ctx, sealed.data() + n, &out, &type, 1) != 1 ||
          EVP_EncryptFinal_ex(ctx, sealed.data(), &out) != 1 ||
          EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, sizeof tag, tag) != 1) {
        Fail("cannot seal");
      }
    }
  });
  EVP_CIPHER_CTX_free(ctx);
  std::printf("compression ms: %.3f\nsealing ms: %.3f\n", compression, sealing);
}

int main(int argc, char** argv) {
  const std::string mode = argc == 4 ? argv[3] : "";
  if (mode != "block" && mode != "epoll" && mode != "plain" && mode != "parts") {
    std::fprintf(stderr, "usage: link_exchange CONTENT_FILE SECONDS block|epoll|plain|parts\n");
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  const frame::Bytes content{std::istreambuf_iterator<char>(file), {}};
  if (!file) Fail("cannot read the content");
  const double seconds = std::atof(argv[2]);
  keep_freed_frame_memory();
  if (mode == "parts") {
    PrintParts(content, seconds);
    return 0;
  }
  const bool epoll_waits = mode == "epoll";
  std::size_t plain_size = 0;
  if (mode == "plain") {
    auto compressed = frame::compress(content);
    if (!compressed) Fail("cannot compress");
    plain_size = std::max<std::size_t>(1, compressed->size());
  }

  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Fail("cannot listen");
  }
  const pid_t child = fork();
  if (child < 0) Fail("cannot fork");
  if (child == 0) {
    if (mode == "plain") ReceivePlain(listener, plain_size);
    Receive(listener, epoll_waits);
  }

  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("cannot connect");
  const double rate = mode == "plain" ? SendPlain(fd, plain_size, seconds) : Send(fd, content, seconds, epoll_waits);
  std::printf("round trips/s: %.1f\n", rate);
  std::fflush(stdout);
  close(fd);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return 0;
}
