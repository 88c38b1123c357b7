// SHA-256 of a download, fed as it arrives; the platform's own implementation (OpenSSL, Windows CNG).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qm::updater {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  // Lower-case hex of the digest; call once.
  std::string HexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::updater
