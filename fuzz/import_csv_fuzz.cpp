// SPDX-License-Identifier: GPL-3.0-or-later
// CSV exports: the record reader and every CSV format's parser on the same bytes, and the
// format guess. Never a crash; every record the reader returns is non-empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "BitwardenCsv.h"
#include "BrowserCsv.h"
#include "Csv.h"
#include "ImportSource.h"
#include "KeePassCsv.h"
#include "OnePasswordCsv.h"

using namespace keyfern;
using namespace keyfern::import;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::size_t> lines;
  auto records = ParseCsvRecords(text, &lines);
  if (records.ok()) {
    if (lines.size() != records->size()) std::abort();
    for (const auto& r : *records)
      if (r.empty()) std::abort();
  }
  (void)CsvHeader(text);
  (void)GuessFormatOfContent(Bytes(data, data + size));
  for (auto parse : {ParseKeePassCsv, ParseBitwardenCsv, ParseOnePasswordCsv, ParseChromeCsv, ParseFirefoxCsv}) {
    auto d = parse(text);
    if (!d.ok() && !d->entries.empty()) std::abort();
  }
  return 0;
}
