#include "agent/internal/api/server/controlapi/reg_code.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <openssl/rand.h>

namespace qanto::api::server::controlapi {
namespace {

constexpr int kWords = 3;
constexpr int kThrowsPerWord = 5;

// Throws of a fair die from RAND_bytes: a byte of 252 or more is thrown
// away, so that every face is as likely (252 = 6 * 42).
Result<int> SecureRoll() {
  while (true) {
    unsigned char byte = 0;
    if (RAND_bytes(&byte, 1) != 1) return Error::New("cannot read random bytes");
    if (byte < 252) return byte % 6 + 1;
  }
}

}  // namespace

Result<std::string> generateRegCodeWith(const DieRoll& roll) {
  std::vector<std::size_t> picked;
  while (picked.size() < kWords) {
    std::size_t index = 0;
    for (int i = 0; i < kThrowsPerWord; ++i) {
      auto face = roll();
      if (!face) return face.error();
      index = index * 6 + static_cast<std::size_t>(*face - 1);
    }
    if (std::find(picked.begin(), picked.end(), index) == picked.end()) picked.push_back(index);
  }
  std::string code;
  for (auto index : picked) {
    if (!code.empty()) code += '-';
    code += kEffLargeWordList[index];
  }
  return code;
}

Result<std::string> generateRegCode() { return generateRegCodeWith(SecureRoll); }

}  // namespace qanto::api::server::controlapi
