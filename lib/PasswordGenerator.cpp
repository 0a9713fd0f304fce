// SPDX-License-Identifier: GPL-3.0-or-later
#include "PasswordGenerator.h"

#include <array>
#include <cstddef>
#include <string_view>

#include "ScopeGuard.h"
#include "Security.h"

namespace keyfern {

static_assert(sizeof kPasswordAlphabet - 1 == 62);
static_assert(sizeof kPasswordAlphabetWithSymbols - 1 == 89);

Result<std::string> GeneratePassword(std::int64_t length, bool includeSymbols) {
  if (length < 0) return Error::New("password length must not be negative: " + std::to_string(length));
  const std::string_view alphabet = includeSymbols ? std::string_view(kPasswordAlphabetWithSymbols)
                                                   : std::string_view(kPasswordAlphabet);
  const unsigned n = static_cast<unsigned>(alphabet.size());
  // Bytes at or above the largest multiple of n are redrawn, so every index is
  // exactly equally likely (no modulo bias).
  const unsigned limit = 256 - (256 % n);

  std::array<std::uint8_t, 256> pool{};
  auto wipePool = ScopeExit([&] { Burn(pool.data(), pool.size()); });
  std::size_t used = pool.size();

  std::string out;
  out.reserve(static_cast<std::size_t>(length < 4096 ? length : 4096));
  while (static_cast<std::int64_t>(out.size()) < length) {
    if (used == pool.size()) {
      if (Error e = RandomBytes(pool.data(), pool.size())) {
        BurnString(out);
        return Result<std::string>(std::string(), e);
      }
      used = 0;
    }
    const unsigned b = pool[used];
    pool[used++] = 0;
    if (b < limit) out.push_back(alphabet[b % n]);
  }
  return out;
}

}  // namespace keyfern
