#pragma once

#include <memory>
#include <string>

#include <boost/json/value.hpp>

#include "agent/internal/config/key_pair.h"
#include "common/result.h"

namespace qanto::api {

// What the client needs of a key pair: the signature text of a JSON value,
// computed over the compact encoding that utils::json writes, which is
// exactly the body the client sends.
class Signable {
 public:
  virtual ~Signable() = default;
  virtual Result<std::string> SignJSON(const boost::json::value& value) const = 0;
};

// The node's key pair as a Signable.
class KeyPairSigner : public Signable {
 public:
  explicit KeyPairSigner(config::KeyPair key_pair) : key_pair_(std::move(key_pair)) {}
  Result<std::string> SignJSON(const boost::json::value& value) const override { return key_pair_.SignJSON(value); }

 private:
  config::KeyPair key_pair_;
};

inline std::shared_ptr<const Signable> NewKeyPairSigner(config::KeyPair key_pair) {
  return std::make_shared<const KeyPairSigner>(std::move(key_pair));
}

}  // namespace qanto::api
