// SPDX-License-Identifier: GPL-3.0-or-later
// The XML document inside every KeePass database, which is also KeePass's and KeePassXC's
// "KeePass XML" export: groups, entries with their string fields and attachments, the
// recycle bin. Read with expat, streaming; document type declarations are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Error.h"
#include "ImportedEntry.h"

namespace keyfern::import {

// The key stream that hides a database's protected values (Protected="True"), consumed
// in document order. A plain XML export has none.
class ProtectedValueStream {
 public:
  virtual ~ProtectedValueStream() = default;
  virtual void Apply(std::uint8_t* p, std::size_t n) = 0;
};

struct KeePassXmlOptions {
  ProtectedValueStream* stream = nullptr;
  // Filled with Meta/HeaderHash (base64) when the document has one.
  std::string* headerHash = nullptr;
};

// Whether the first bytes look like a KeePass XML document.
bool LooksLikeKeePassXml(std::string_view head);

Result<ImportedData> ParseKeePassXml(std::string_view xml, const KeePassXmlOptions& options = {});

// The one-time-code fields KeePass and KeePassXC keep (an "otp" URI, the older
// "TOTP Seed"/"TOTP Settings" pair, KeePass's "TimeOtp-*" fields), as one otpauth URI or
// seed; the fields that were used are removed from the entry.
void TakeKeePassOtp(ImportedEntry& e);

}  // namespace keyfern::import
