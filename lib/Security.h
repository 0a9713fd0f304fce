// SPDX-License-Identifier: GPL-3.0-or-later
// Memory protection and process hardening.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Bytes.h"
#include "Error.h"

namespace keyfern {

// Zeroes every byte of the buffer in place (OPENSSL_cleanse); an empty buffer is left alone.
void Burn(Bytes& b);
void Burn(void* p, std::size_t n);
// Zeroes the characters of a string that held a secret, then empties it.
void BurnString(std::string& s);
// Empties a text variable that held a secret.
void ClearString(std::string& s);

// The process-wide 32-byte key that seals ProtectedBuffers. Drawn from the system
// random source before main runs; the process stops if the source fails.
const std::array<std::uint8_t, 32>& sessionKey();

// A sealed copy of a plaintext: ChaCha20-Poly1305 under sessionKey, no AAD.
struct ProtectedBuffer {
  Bytes encryptedData;  // ciphertext followed by the 16-byte tag; empty for an empty plaintext
  Bytes nonce;          // 12 random bytes; empty for an empty plaintext
};
Result<ProtectedBuffer> NewProtectedBuffer(const Bytes& plainText);
// The plaintext of a sealed copy; the caller burns it when done.
Result<Bytes> OpenProtectedBuffer(const ProtectedBuffer& pb);

// Hardening, first thing at start-up. Reports nothing.
void HardenProcess();
void hardenOS();
// prctl(PR_SET_DUMPABLE, 0) then setrlimit(RLIMIT_CORE, 0/0); returns setrlimit's result.
int DisableDumps();
// mlockall(MCL_CURRENT | MCL_FUTURE); returns its result.
int LockMemory();

// Fills the buffer from the system's cryptographic random source.
Error RandomBytes(void* p, std::size_t n);

}  // namespace keyfern
