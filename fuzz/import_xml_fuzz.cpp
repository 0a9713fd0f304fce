// SPDX-License-Identifier: GPL-3.0-or-later
// KeePass XML documents, plain and with protected values under a Salsa20 stream, then
// through the preview's names and the text layout. Never a crash; the names it makes are
// always safe file names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ImportPlan.h"
#include "KeePassXml.h"
#include "Salsa20.h"

using namespace keyfern::import;

namespace {
class Stream : public ProtectedValueStream {
 public:
  Stream() : s_(key_, nonce_) {}
  void Apply(std::uint8_t* p, std::size_t n) override { s_.Apply(p, n); }

 private:
  std::uint8_t key_[32] = {7};
  std::uint8_t nonce_[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Salsa20 s_;
};

void checkPlan(const ImportedData& d) {
  auto plan = BuildImportPlan(d, "/nonexistent-keyfern-fuzz-vault", "", ClashPolicy::Rename);
  if (!plan.ok()) std::abort();
  for (const PlannedItem& i : plan->items) {
    if (i.name.empty() || i.name[0] == '.' || i.name.find('/') != std::string::npos || i.name.size() > 255) std::abort();
    (void)RenderEntryText(d.entries[i.entry]);
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  auto plain = ParseKeePassXml(xml);
  if (plain.ok()) checkPlan(*plain);
  else if (!plain->entries.empty()) std::abort();
  Stream s;
  KeePassXmlOptions o;
  o.stream = &s;
  auto prot = ParseKeePassXml(xml, o);
  if (prot.ok()) checkPlan(*prot);
  return 0;
}
