// SPDX-License-Identifier: GPL-3.0-or-later
#include "XWing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>

#include "EvpPtr.h"
#include "MLKEM768.h"
#include "ScopeGuard.h"
#include "SecureMemory.h"
#include "Security.h"
#include "Sha3.h"

namespace keyfern::age {

XWing::Encapsulation::~Encapsulation() { Burn(sharedSecret); }

namespace {

constexpr std::size_t kMlkemEk = MLKEM768::kEncapsulationKeySize;
constexpr std::size_t kMlkemCt = MLKEM768::kCiphertextSize;
constexpr std::uint8_t kLabel[6] = {0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c};  // "\.//^\"

// shared = X25519(key, peer). OpenSSL refuses an all-zero result, which X-Wing's
// users must treat as fatal.
Error X25519(EVP_PKEY* key, const std::uint8_t peer[32], std::uint8_t shared[32]) {
  EvpPkeyPtr peerKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer, 32));
  if (!peerKey) return Error::New("X-Wing: cannot load X25519 key");
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::size_t n = 32;
  // The peer is not validated by OpenSSL: a low-order share gives the all-zero result, which
  // is refused below, and X25519 has no other invalid public keys.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peerKey.get(), 0) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared, &n) != 1 || n != 32) {
    OPENSSL_cleanse(shared, 32);
    return Error::New("X-Wing: X25519 key agreement failed (all-zero shared secret from a low-order point)");
  }
  std::uint8_t any = 0;
  for (int i = 0; i < 32; ++i) any |= shared[i];
  if (any == 0) return Error::New("X-Wing: X25519 key agreement failed (all-zero shared secret from a low-order point)");
  return Error();
}

// Loads an X25519 secret; OpenSSL computes its public key on the way in.
Error X25519Key(const std::uint8_t secret[32], EvpPkeyPtr& key, std::uint8_t pub[32]) {
  key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret, 32));
  std::size_t n = 32;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub, &n) != 1 || n != 32) {
    return Error::New("X-Wing: cannot load X25519 key");
  }
  return Error();
}

// ss = SHA3-256(ss_M || ss_X || ct_X || pk_X || label)
Error Combine(const std::uint8_t ssM[32], const std::uint8_t ssX[32], const std::uint8_t ctX[32],
              const std::uint8_t pkX[32], Bytes& out) {
  Sha3 sha3;
  out.assign(32, 0);
  sha3.Sha256({{ssM, 32}, {ssX, 32}, {ctX, 32}, {pkX, 32}, {kLabel, sizeof kLabel}}, out.data());
  if (!sha3.ok()) return Error::New("X-Wing: SHA-3 computation failed");
  return Error();
}

// The 96 bytes d || z || sk_X of a seed.
struct Expanded {
  std::uint8_t bytes[96];
  const std::uint8_t* mlkemSeed() const { return bytes; }
  const std::uint8_t* x25519() const { return bytes + 64; }
  ~Expanded() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

Error Expand(std::span<const std::uint8_t> seed, Expanded& e) {
  if (seed.size() != XWing::kSeedSize) return Error::New("X-Wing: decapsulation key must be 32 bytes");
  Sha3 sha3;
  sha3.Shake256({{seed.data(), seed.size()}}, e.bytes, sizeof e.bytes);
  if (!sha3.ok()) return Error::New("X-Wing: SHA-3 computation failed");
  return Error();
}

}  // namespace

Result<Bytes> XWing::GenerateSeed() {
  Bytes seed(kSeedSize);
  if (RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    return Error::New("X-Wing: random source failure");
  }
  return seed;
}

struct XWing::PrivateKey::State {
  KEYFERN_LOCKED_NEW
  MLKEM768::PrivateKey mlkem;
  EvpPkeyPtr x25519;
  std::uint8_t pkX[32];
};

XWing::PrivateKey::PrivateKey() = default;
XWing::PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
XWing::PrivateKey& XWing::PrivateKey::operator=(PrivateKey&&) noexcept = default;
XWing::PrivateKey::~PrivateKey() = default;

const Bytes& XWing::PrivateKey::PublicKey() const { return publicKey_; }

Result<XWing::PrivateKey> XWing::PrivateKey::FromSeed(std::span<const std::uint8_t> seed) {
  Expanded e;
  if (Error err = Expand(seed, e)) return err;
  PrivateKey key;
  key.state_ = std::make_unique<State>();
  auto mlkem = MLKEM768::PrivateKey::FromSeed(std::span(e.mlkemSeed(), MLKEM768::kSeedSize));
  if (!mlkem.ok()) return Error::Wrap("X-Wing", mlkem.err);
  key.state_->mlkem = std::move(*mlkem);
  if (Error err = X25519Key(e.x25519(), key.state_->x25519, key.state_->pkX)) return err;
  key.publicKey_ = key.state_->mlkem.EncapsulationKey();
  key.publicKey_.insert(key.publicKey_.end(), key.state_->pkX, key.state_->pkX + 32);
  return key;
}

Result<Bytes> XWing::PrivateKey::Decapsulate(std::span<const std::uint8_t> ciphertext) const {
  if (!state_) return Error::New("X-Wing: no decapsulation key");
  if (ciphertext.size() != kCiphertextSize) return Error::New("X-Wing: ciphertext must be 1120 bytes");
  const std::uint8_t* ctX = ciphertext.data() + kMlkemCt;
  std::array<std::uint8_t, 32> ssX{};
  auto wipe = ScopeExit([&] { OPENSSL_cleanse(ssX.data(), ssX.size()); });
  if (Error err = X25519(state_->x25519.get(), ctX, ssX.data())) return err;
  auto ssM = state_->mlkem.Decapsulate(ciphertext.first(kMlkemCt));
  if (!ssM.ok()) return Error::Wrap("X-Wing", ssM.err);
  auto wipeM = ScopeExit([&] { Burn(ssM.value); });
  Bytes ss;
  if (Error err = Combine(ssM->data(), ssX.data(), ctX, state_->pkX, ss)) return err;
  return ss;
}

Result<Bytes> XWing::PublicKey(std::span<const std::uint8_t> seed) {
  Expanded e;
  if (Error err = Expand(seed, e)) return err;
  auto kp = MLKEM768::KeyFromSeed(std::span(e.mlkemSeed(), MLKEM768::kSeedSize));
  if (!kp.ok()) return Error::Wrap("X-Wing", kp.err);
  Bytes pk(kPublicKeySize);
  std::memcpy(pk.data(), kp->encapsulationKey.data(), kMlkemEk);
  EvpPkeyPtr x25519;
  if (Error err = X25519Key(e.x25519(), x25519, pk.data() + kMlkemEk)) return err;
  return pk;
}

Error XWing::CheckPublicKey(std::span<const std::uint8_t> publicKey) {
  if (publicKey.size() != kPublicKeySize) return Error::New("X-Wing: public key must be 1216 bytes");
  if (Error err = MLKEM768::CheckEncapsulationKey(publicKey.first(kMlkemEk))) return Error::Wrap("X-Wing", err);
  return Error();
}

Result<XWing::Encapsulation> XWing::EncapsulateDerand(std::span<const std::uint8_t> publicKey,
                                                      std::span<const std::uint8_t> eseed) {
  if (Error err = CheckPublicKey(publicKey)) return err;
  if (eseed.size() != kEncapsulationSeedSize) return Error::New("X-Wing: encapsulation seed must be 64 bytes");
  const std::uint8_t* pkX = publicKey.data() + kMlkemEk;

  auto m = MLKEM768::EncapsulateDerand(publicKey.first(kMlkemEk), eseed.first(32));
  if (!m.ok()) return Error::Wrap("X-Wing", m.err);
  Encapsulation out;
  out.ciphertext.resize(kCiphertextSize);
  std::memcpy(out.ciphertext.data(), m->ciphertext.data(), kMlkemCt);
  std::uint8_t* ctX = out.ciphertext.data() + kMlkemCt;

  std::array<std::uint8_t, 32> ssX{};
  auto wipe = ScopeExit([&] { OPENSSL_cleanse(ssX.data(), ssX.size()); });
  EvpPkeyPtr ephemeral;
  if (Error err = X25519Key(eseed.data() + 32, ephemeral, ctX)) return err;
  if (Error err = X25519(ephemeral.get(), pkX, ssX.data())) return err;
  if (Error err = Combine(m->sharedSecret.data(), ssX.data(), ctX, pkX, out.sharedSecret)) return err;
  return out;
}

Result<XWing::Encapsulation> XWing::Encapsulate(std::span<const std::uint8_t> publicKey) {
  std::array<std::uint8_t, kEncapsulationSeedSize> eseed{};
  auto wipe = ScopeExit([&] { OPENSSL_cleanse(eseed.data(), eseed.size()); });
  if (RAND_priv_bytes(eseed.data(), static_cast<int>(eseed.size())) != 1) {
    return Error::New("X-Wing: random source failure");
  }
  return EncapsulateDerand(publicKey, eseed);
}

Result<Bytes> XWing::Decapsulate(std::span<const std::uint8_t> seed, std::span<const std::uint8_t> ciphertext) {
  if (ciphertext.size() != kCiphertextSize) return Error::New("X-Wing: ciphertext must be 1120 bytes");
  auto key = PrivateKey::FromSeed(seed);
  if (!key.ok()) return key.err;
  return key->Decapsulate(ciphertext);
}

}  // namespace keyfern::age
