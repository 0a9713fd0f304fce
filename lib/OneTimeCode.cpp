// SPDX-License-Identifier: GPL-3.0-or-later
#include "OneTimeCode.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "ScopeGuard.h"
#include "Security.h"

namespace keyfern {

namespace {

constexpr char kSteamAlphabet[] = "23456789BCDFGHJKMNPQRTVWXY";

const EVP_MD* digestOf(OtpAlgorithm a) {
  switch (a) {
    case OtpAlgorithm::SHA256: return EVP_sha256();
    case OtpAlgorithm::SHA512: return EVP_sha512();
    case OtpAlgorithm::SHA1: break;
  }
  return EVP_sha1();
}

}  // namespace

Result<std::string> HotpCode(const OtpSeed& seed, std::uint64_t counter) {
  if (Error e = CheckOtpSeed(seed)) return e;
  unsigned char message[8];
  for (int i = 7; i >= 0; --i) {
    message[i] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  std::uint32_t binary = 0;
  auto wipe = ScopeExit([&] {
    Burn(mac, sizeof mac);
    Burn(&binary, sizeof binary);
  });
  if (!HMAC(digestOf(seed.algorithm), seed.secret.data(), static_cast<int>(seed.secret.size()), message,
            sizeof message, mac, &macLen) ||
      macLen < 20)
    return Error::New("HMAC failed");
  // Dynamic truncation: four bytes at the offset the last byte's low nibble names.
  const unsigned offset = mac[macLen - 1] & 0x0f;
  binary = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) | (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
           (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | static_cast<std::uint32_t>(mac[offset + 3]);
  std::string code;
  if (seed.steam) {
    code.resize(kSteamDigits);
    for (int i = 0; i < kSteamDigits; ++i) {
      code[static_cast<std::size_t>(i)] = kSteamAlphabet[binary % 26];
      binary /= 26;
    }
    return code;
  }
  code.assign(static_cast<std::size_t>(seed.digits), '0');
  for (int i = seed.digits - 1; i >= 0; --i) {
    code[static_cast<std::size_t>(i)] = static_cast<char>('0' + binary % 10);
    binary /= 10;
  }
  return code;
}

std::uint64_t TotpCounter(const OtpSeed& seed, std::int64_t unixTime) {
  if (unixTime < 0 || seed.period < 1) return 0;
  return static_cast<std::uint64_t>(unixTime / seed.period);
}

Result<std::string> TotpCode(const OtpSeed& seed, std::int64_t unixTime) {
  return HotpCode(seed, TotpCounter(seed, unixTime));
}

std::int64_t TotpSecondsLeft(const OtpSeed& seed, std::int64_t unixTime) {
  if (seed.period < 1) return 0;
  if (unixTime < 0) unixTime = 0;
  return seed.period - unixTime % seed.period;
}

}  // namespace keyfern
