/*
 * Small wrappers over POSIX calls, std::filesystem and OpenSSL digests for the installer's files.
 * Functions that return a Result word a failure as the operation, the path and the system's text.
 * Hex turns raw digest bytes into text for both SHA-256 functions, one hashing memory and one
 * streaming a file. No state is kept between calls.
 */
#include "agent/internal/installer/files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

namespace qanto::installer {
namespace fs = std::filesystem;
namespace {

// Two zero-padded digits a byte: 0x0a 0xff gives "0aff", so SHA-256's 32 bytes give 64 characters.
std::string Hex(const unsigned char* digest, unsigned int n) {
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

}  // namespace

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // tolower is undefined for negative char values, hence the cast.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Result<bool> Exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symlink counts as existing.
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Errorf("stat {}: {}", path, ErrnoText(errno));
}

bool fileExists(const std::string& path) {
  struct stat st {};
  // stat follows links: unlike in Exists, a dangling one is false here, as is any failure.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<void> WriteFile(const std::string& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Errorf("open {}: {}", path, ErrnoText(errno));
  size_t done = 0;
  // write may take fewer bytes than asked: after 4 of 10, the next turn sends 6 from offset 4.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Errorf("write {}: {}", path, ErrnoText(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Errorf("close {}: {}", path, ErrnoText(errno));
  return Ok();
}

Result<void> RemoveAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return Errorf("unlinkat {}: {}", path, ec.message());
  return Ok();
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  return Hex(digest, n);
}

Result<std::string> FileSha256Hex(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open {}: {}", path, ErrnoText(errno));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  // Read in 64 KiB pieces, so memory use does not grow with the file.
  char buffer[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Errorf("read {}: {}", path, ErrnoText(err));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  return Hex(digest, len);
}

}  // namespace qanto::installer
