// SHA-256 through Windows CNG (bcrypt).
#include <windows.h>
#include <bcrypt.h>

#include <fmt/format.h>

#include "updater/sha256.h"

namespace qm::updater {

struct Sha256::Impl {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (BCryptOpenAlgorithmProvider(&impl_->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0) {
    BCryptCreateHash(impl_->alg, &impl_->hash, nullptr, 0, nullptr, 0, 0);
  }
}

Sha256::~Sha256() {
  if (impl_->hash) BCryptDestroyHash(impl_->hash);
  if (impl_->alg) BCryptCloseAlgorithmProvider(impl_->alg, 0);
}

void Sha256::Update(std::string_view data) {
  if (impl_->hash) {
    BCryptHashData(impl_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), static_cast<ULONG>(data.size()), 0);
  }
}

std::string Sha256::HexDigest() {
  unsigned char md[32] = {};
  // A provider that failed to open leaves no digest: the empty text matches no expected checksum.
  if (!impl_->hash || BCryptFinishHash(impl_->hash, md, sizeof md, 0) != 0) return "";
  std::string out;
  for (unsigned char b : md) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace qm::updater
