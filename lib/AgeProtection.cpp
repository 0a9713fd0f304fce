// SPDX-License-Identifier: GPL-3.0-or-later
#include "AgeProtection.h"

#include <vector>

#include "age/Header.h"

namespace keyfern {

namespace {

constexpr std::string_view kHybridType = "mlkem768x25519";
constexpr std::string_view kX25519Type = "X25519";
constexpr std::string_view kScryptType = "scrypt";
constexpr std::string_view kHintType = "keyfern";
constexpr std::string_view kGreaseSuffix = "-grease";

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

template <typename Types>
AgeProtection classify(const Types& types) {
  bool hybrid = false, x25519 = false, scrypt = false, other = false;
  for (std::string_view t : types) {
    if (t == kHybridType) hybrid = true;
    else if (t == kX25519Type) x25519 = true;
    else if (t == kScryptType) scrypt = true;
    else if (t == kHintType || endsWith(t, kGreaseSuffix)) continue;
    else other = true;  // a plugin's stanza: classical as far as anyone can tell
  }
  if (scrypt) return AgeProtection::Passphrase;
  if (hybrid) return (x25519 || other) ? AgeProtection::Mixed : AgeProtection::PostQuantum;
  if (x25519) return AgeProtection::Classical;
  return AgeProtection::Unknown;
}

}  // namespace

AgeProtection ClassifyAgeHeaderText(std::string_view text) {
  std::vector<std::string_view> types;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    const std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (line.substr(0, 3) == "---") break;
    if (line.substr(0, 3) != "-> ") continue;  // the version line and stanza bodies
    std::string_view rest = line.substr(3);
    types.push_back(rest.substr(0, rest.find(' ')));
  }
  return classify(types);
}

AgeProtection ClassifyAgeHeader(const age::Header& header) {
  std::vector<std::string_view> types;
  for (const age::Stanza& s : header.stanzas) types.push_back(s.type);
  return classify(types);
}

Result<AgeProtection> ReadAgeProtection(const std::string& path) {
  Result<age::Header> header = age::Header::ReadFile(path);
  if (!header) return header.err;
  return ClassifyAgeHeader(*header);
}

std::string AgeProtectionLabel(AgeProtection p) {
  switch (p) {
    case AgeProtection::PostQuantum: return "Post-Quantum Hybrid (ML-KEM)";
    case AgeProtection::Classical: return "Classical X25519 (Not Post-Quantum)";
    case AgeProtection::Passphrase: return "Passphrase Only (Scrypt, Not Post-Quantum)";
    case AgeProtection::Mixed: return "Mixed Recipients (Not Post-Quantum)";
    case AgeProtection::Unknown: break;
  }
  return "Unknown Age Recipients (Not Post-Quantum)";
}

std::string AgeProtectionKind(AgeProtection p) {
  switch (p) {
    case AgeProtection::PostQuantum: return "Post-Quantum Hybrid";
    case AgeProtection::Classical: return "Classical (X25519)";
    case AgeProtection::Passphrase: return "Passphrase (Scrypt)";
    case AgeProtection::Mixed: return "Mixed Recipients";
    case AgeProtection::Unknown: break;
  }
  return "Unknown Age Recipients";
}

bool HasCompleteAgeHeader(std::string_view bytes) {
  for (std::size_t at = bytes.find("\n---"); at != std::string_view::npos; at = bytes.find("\n---", at + 1)) {
    if (bytes.find('\n', at + 1) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace keyfern
