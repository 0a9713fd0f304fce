// SPDX-License-Identifier: GPL-3.0-or-later
// What protects an age file, judged by the recipient stanzas of its header: a file is
// post-quantum only when every stanza that can open it is a hybrid ML-KEM-768 + X25519 one.
#pragma once

#include <string>
#include <string_view>

#include "Error.h"

namespace keyfern::age {
class Header;
}

namespace keyfern {

enum class AgeProtection {
  PostQuantum,  // hybrid stanzas only
  Classical,    // X25519 stanzas (no hybrid one)
  Passphrase,   // an scrypt stanza
  Mixed,        // hybrid stanzas beside others: the others open it without the post-quantum part
  Unknown,      // no stanza of a known kind (plugins only, or no header)
};

// Judges a header from its text: the stanza lines ("-> type args...") up to the "---" line.
// The "keyfern" recipient hint and grease stanzas (types ending "-grease") open nothing and
// are passed over.
AgeProtection ClassifyAgeHeaderText(std::string_view headerText);
// The same, from a parsed header's stanzas.
AgeProtection ClassifyAgeHeader(const age::Header& header);

// Reads only the header of the file at path and judges it.
Result<AgeProtection> ReadAgeProtection(const std::string& path);

// The encryption status line the editor shows for an age file of this kind.
std::string AgeProtectionLabel(AgeProtection p);
// A short name of the kind for lists ("Classical (X25519)").
std::string AgeProtectionKind(AgeProtection p);

// Whether the bytes hold a complete age header (its "---" MAC line ends in them).
bool HasCompleteAgeHeader(std::string_view bytes);

}  // namespace keyfern
