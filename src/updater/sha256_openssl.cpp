/*
 * Computes the digest with one OpenSSL EVP context: the constructor starts it, Update feeds it
 * chunks, HexDigest finishes it and spells the bytes as hex.
 */
#include <openssl/evp.h>

#include <fmt/format.h>

#include "updater/sha256.h"

namespace qm::updater {

struct Sha256::Impl {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr); }
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view data) { EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()); }

std::string Sha256::HexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx.get(), md, &n);
  std::string out;
  // Two digits per byte keep leading zeros: 0x0a becomes "0a".
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

}  // namespace qm::updater
