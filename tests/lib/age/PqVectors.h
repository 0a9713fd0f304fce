// SPDX-License-Identifier: GPL-3.0-or-later
// Readers for the post-quantum conformance vectors and a reference SHAKE for the tests.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestSupport.h"

namespace keyfern::test {

inline std::vector<std::uint8_t> Hex(const std::string& s) {
  if (s.size() % 2) throw std::runtime_error("odd hex length");
  std::vector<std::uint8_t> out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(std::stoi(s.substr(2 * i, 2), nullptr, 16));
  return out;
}

inline std::string ToHex(const std::vector<std::uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// "name = hex" lines; a later line of the same name replaces an earlier one.
inline std::map<std::string, std::vector<std::uint8_t>> ReadNamedHex(const fs::path& p) {
  std::ifstream in(p);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::map<std::string, std::vector<std::uint8_t>> out;
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    const std::string value = line.substr(eq + 3);
    if (value.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
    out[line.substr(0, eq)] = Hex(value);
  }
  return out;
}

inline nlohmann::json ReadJson(const fs::path& p) { return nlohmann::json::parse(ReadText(p)); }

// One-shot digest or XOF output of the concatenated parts, independent of the code under test.
inline std::vector<std::uint8_t> Digest(const char* name, const std::vector<std::vector<std::uint8_t>>& parts,
                                        std::size_t outLen = 32) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::vector<std::uint8_t> out(outLen);
  bool ok = md && ctx && EVP_DigestInit_ex2(ctx, md, nullptr) == 1;
  for (const auto& p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  if (ok && (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF)) {
    ok = EVP_DigestFinalXOF(ctx, out.data(), outLen) == 1;
  } else if (ok) {
    unsigned n = 0;
    ok = EVP_DigestFinal_ex(ctx, out.data(), &n) == 1;
    out.resize(n);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  if (!ok) throw std::runtime_error(std::string("digest failed: ") + name);
  return out;
}

// The HPKE test case with these algorithm ids.
inline nlohmann::json HpkeCase(int kem, int kdf, int aead) {
  for (const auto& c : ReadJson(VectorsDir() / "hpke" / "test-vectors.json")) {
    if (c["kem_id"] == kem && c["kdf_id"] == kdf && c["aead_id"] == aead) return c;
  }
  throw std::runtime_error("no HPKE test case for this suite");
}

inline std::vector<std::uint8_t> J(const nlohmann::json& c, const char* field) { return Hex(c.at(field).get<std::string>()); }

}  // namespace keyfern::test
