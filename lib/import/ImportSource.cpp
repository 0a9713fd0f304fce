// SPDX-License-Identifier: GPL-3.0-or-later
#include "ImportSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "BitwardenCsv.h"
#include "BitwardenJson.h"
#include "BrowserCsv.h"
#include "Csv.h"
#include "ImportText.h"
#include "KeePassCsv.h"
#include "KeePassXml.h"
#include "OnePasswordCsv.h"
#include "OnePux.h"
#include "ScopeGuard.h"
#include "Security.h"

namespace keyfern::import {

const std::vector<ImportFormatInfo>& ImportFormats() {
  static const std::vector<ImportFormatInfo> kFormats = {
      {ImportFormat::Kdbx, "kdbx", "KeePass database", false, false},
      {ImportFormat::KeePassXml, "keepass-xml", "KeePass XML", true, false},
      {ImportFormat::KeePassCsv, "keepassxc-csv", "KeePassXC CSV", true, false},
      {ImportFormat::BitwardenJson, "bitwarden-json", "Bitwarden JSON", true, false},
      {ImportFormat::BitwardenCsv, "bitwarden-csv", "Bitwarden CSV", true, false},
      {ImportFormat::OnePux, "1pux", "1Password 1PUX", true, false},
      {ImportFormat::OnePasswordCsv, "1password-csv", "1Password CSV", true, false},
      {ImportFormat::ChromeCsv, "chrome-csv", "Chrome CSV", true, false},
      {ImportFormat::FirefoxCsv, "firefox-csv", "Firefox CSV", true, false},
      {ImportFormat::PassStore, "pass", "pass store", false, true},
      {ImportFormat::PassageStore, "passage", "passage store", false, true},
  };
  return kFormats;
}

const ImportFormatInfo& FormatInfo(ImportFormat f) {
  for (const ImportFormatInfo& i : ImportFormats())
    if (i.format == f) return i;
  return ImportFormats().front();
}

std::optional<ImportFormat> FormatById(std::string_view id) {
  for (const ImportFormatInfo& i : ImportFormats())
    if (EqualsNoCase(id, i.id)) return i.format;
  return std::nullopt;
}

namespace {

std::optional<ImportFormat> csvFormat(const std::vector<std::string>& header) {
  if (header.size() < 2) return std::nullopt;
  if (IsBitwardenCsvHeader(header)) return ImportFormat::BitwardenCsv;
  if (IsKeePassCsvHeader(header)) return ImportFormat::KeePassCsv;
  if (IsFirefoxCsvHeader(header)) return ImportFormat::FirefoxCsv;
  if (IsChromeCsvHeader(header)) return ImportFormat::ChromeCsv;
  if (IsOnePasswordCsvHeader(header)) return ImportFormat::OnePasswordCsv;
  return std::nullopt;
}

Result<Bytes> readWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Error::Sys("open", path, errno);
  auto closer = ScopeExit([fd] { ::close(fd); });
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Error::Sys("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error::New("not a regular file: " + path);
  if (st.st_size > kMaxImportFileSize)
    return Error::New("the file is too large to import (" + std::to_string(st.st_size >> 20) + " MiB; at most " +
                      std::to_string(kMaxImportFileSize >> 20) + " MiB)");
  Bytes b(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  while (have < b.size()) {
    const ssize_t n = ::read(fd, b.data() + have, b.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Burn(b);
      return Error::Sys("read", path, errno);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  b.resize(have);
  return b;
}

std::string_view asText(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

std::optional<ImportFormat> GuessFormatOfContent(const Bytes& head) {
  if (LooksLikeKdbx(head)) return ImportFormat::Kdbx;
  if (LooksLikeZip(head)) return ImportFormat::OnePux;
  const std::string_view text = StripBom(asText(head));
  const std::string start = Trim(text.substr(0, 64));
  if (StartsWith(start, "<")) {
    if (LooksLikeKeePassXml(text)) return ImportFormat::KeePassXml;
    return std::nullopt;
  }
  if (StartsWith(start, "{")) {
    if (LooksLikeBitwardenJson(text)) return ImportFormat::BitwardenJson;
    return std::nullopt;
  }
  return csvFormat(CsvHeader(text));
}

Result<ImportFormat> GuessFormat(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Error::Sys("stat", path, errno);
  if (S_ISDIR(st.st_mode)) {
    if (LooksLikePassStore(path)) return ImportFormat::PassStore;
    if (LooksLikePassageStore(path)) return ImportFormat::PassageStore;
    return Error::New("the folder is neither a pass store (.gpg files) nor a passage store (.age files)");
  }
  auto bytes = readWhole(path);
  if (!bytes) return bytes.err;
  auto wipe = ScopeExit([&] { Burn(bytes.value); });
  if (bytes->empty()) return Error::New("the file is empty");
  if (auto f = GuessFormatOfContent(*bytes)) return *f;
  const std::string_view text = StripBom(asText(*bytes));
  if (StartsWith(Trim(text.substr(0, 64)), "{"))
    return Error::New("a JSON file that is not a Bitwarden export; give its format with --format if it is one");
  if (StartsWith(Trim(text.substr(0, 64)), "<")) return Error::New("an XML file that is not a KeePass XML export");
  return Error::New("the format of the file is not recognised; name it with --format (" + [] {
           std::string ids;
           for (const ImportFormatInfo& i : ImportFormats()) ids += (ids.empty() ? "" : ", ") + std::string(i.id);
           return ids;
         }() + ")");
}

Result<ImportedData> ParseSourceBytes(const Bytes& content, ImportFormat format, const SourceOptions& options) {
  if (content.empty()) return Error::New("the file is empty");
  // A file in another format than the one named is said to be so, before any parser
  // reports a confusing error about it.
  if (auto seen = GuessFormatOfContent(content); seen && *seen != format)
    return Error::New("the file is " + std::string(FormatInfo(*seen).name) + ", not " + FormatInfo(format).name);
  const std::string_view text = asText(content);
  switch (format) {
    case ImportFormat::Kdbx:
      return ReadKdbx(content, options.key);
    case ImportFormat::KeePassXml:
      return ParseKeePassXml(text);
    case ImportFormat::KeePassCsv:
      return ParseKeePassCsv(text);
    case ImportFormat::BitwardenJson:
      return ParseBitwardenJson(text);
    case ImportFormat::BitwardenCsv:
      return ParseBitwardenCsv(text);
    case ImportFormat::OnePux:
      return ReadOnePux(content);
    case ImportFormat::OnePasswordCsv:
      return ParseOnePasswordCsv(text);
    case ImportFormat::ChromeCsv:
      return ParseChromeCsv(text);
    case ImportFormat::FirefoxCsv:
      return ParseFirefoxCsv(text);
    case ImportFormat::PassStore:
    case ImportFormat::PassageStore:
      break;
  }
  return Error::New(std::string(FormatInfo(format).name) + " is read from a folder, not a file");
}

Result<ImportedData> ReadSource(const std::string& path, ImportFormat format, const SourceOptions& options) {
  const ImportFormatInfo& info = FormatInfo(format);
  if (info.folder) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return Error::Sys("stat", path, errno);
    if (!S_ISDIR(st.st_mode)) return Error::New(std::string("a ") + info.name + " is a folder; " + path + " is a file");
    if (!options.decryptStoreFile) return Error::New("no key to read the store with");
    if (format == ImportFormat::PassStore)
      return ReadPasswordStore(path, ".gpg", options.decryptStoreFile, "pass store", options.progress);
    return ReadPasswordStore(path, ".age", options.decryptStoreFile, "passage store", options.progress);
  }
  auto bytes = readWhole(path);
  if (!bytes) return bytes.err;
  auto wipe = ScopeExit([&] { Burn(bytes.value); });
  return ParseSourceBytes(*bytes, format, options);
}

}  // namespace keyfern::import
