// SPDX-License-Identifier: GPL-3.0-or-later
// The worker side of the editor session: recognising a file by its first bytes, finding
// the provider that reads it, whether that one is unlocked, the file's recipients, and its
// plaintext when the load reads content. Runs off the GUI thread and touches no widget.
#pragma once

#include <string>
#include <sys/types.h>

#include "EditorSession.h"
#include "lib/Bytes.h"

namespace keyfern::app {

// One evaluation: the request, the inputs fixed when it started, and what it found.
struct EditorLoad {
  LoadRequest request;
  std::string vaultRoot;
  std::string pqPwd, gpgPwd;
  bool gpgEnabled = true;
  ProviderPtr ap, gp;

  Evaluation result;
  Bytes decryptedData;  // wiped when the load goes

  EditorLoad() = default;
  EditorLoad(const EditorLoad&) = delete;
  EditorLoad& operator=(const EditorLoad&) = delete;
  ~EditorLoad();
};

// Fills load.result (and load.decryptedData when the request reads content).
void Evaluate(EditorLoad& load);

// Whether path lies in the vault's "recipients" folder (or below it), lexically.
bool IsRecipientFile(const std::string& path, const std::string& vaultRoot);

// The first up to 1024 bytes of a regular file, read once, and its size.
struct FileHead {
  Bytes head;
  off_t size = 0;
};
Result<FileHead> ReadHead(const std::string& path);

// The largest file the editor opens. A secret is text; anything far beyond this is not
// one, and reading it whole into memory and into the text widget would stall the program.
inline constexpr off_t kMaxOpenSize = 16 * 1024 * 1024;
Error TooLarge(const std::string& path, off_t size);

bool EntryExists(const std::string& path);
std::string LastPathElement(const std::string& path);

}  // namespace keyfern::app
