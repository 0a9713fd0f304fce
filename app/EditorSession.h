// SPDX-License-Identifier: GPL-3.0-or-later
// The editor's session: which file (or folder of a new secret) is open, which provider
// read it, whether its content was read, the recipients it was saved for and those ticked
// now, whether the text differs from the saved text, its status and its error. Every event
// of the window is one transition here; the shell only starts the loads it asks for and
// copies the result onto the editor, the recipient list and the tree. No widgets, so the
// whole behaviour can be driven and checked without a display.
//
// The plaintext itself never passes through here: the editor keeps it (sealed) beside its
// saved text and tells the session whether the two differ.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Theme.h"
#include "lib/Error.h"
#include "lib/Provider.h"
#include "lib/Records.h"

namespace keyfern::app {

// What the editor holds of an existing file.
enum class Content {
  None,    // nothing open, or a new secret (there is nothing to read)
  Read,    // the file's content is in the editor
  Unread,  // not read: no unlocked provider can read it
  Failed,  // reading failed; the error says why
};

// How an evaluation changes what the editor holds.
enum class LoadKind {
  Full,     // another target, or the same one read afresh: text, ticks and baselines replaced
  Refresh,  // same target: status, provider and offered recipients only; text and ticks kept
  Rebase,   // same content under a new provider (an upgrade): the file's recipients become
            // the saved and ticked ones, the text and its baseline stay
};

struct LoadRequest {
  std::uint64_t id = 0;
  std::string path;  // a file, or the folder of a new secret
  bool isNew = false;
  LoadKind kind = LoadKind::Full;
  std::string mode;  // provider of a new secret, "age" or "gpg"; empty: the stored preference
  bool readsContent() const { return kind == LoadKind::Full && !isNew; }
};

// What an evaluation found (the plaintext goes from the loader to the editor directly).
struct Evaluation {
  std::string mode;  // the mode a new secret was evaluated with
  std::string status;
  ui::Importance importance = ui::Importance::Danger;
  bool canUpgrade = false;
  bool upgradeIsAge = false;  // the upgrade re-encrypts an age file; no legacy support needed
  ProviderPtr matchedProvider;
  std::vector<RecipientInfo> availableRecipients;
  std::vector<std::string> currentRecipients;
  bool isLocked = false;
  bool isSymmetric = false;
  Error loadErr;
  bool hasData = false;
  bool gpgEnabled = true;
};

class EditorSession {
 public:
  // Loads are numbered by counter (the shell's currentLoadID); without one the session
  // keeps its own.
  explicit EditorSession(std::atomic<std::uint64_t>* counter = nullptr);

  // ---- events ----
  // A file selected in the tree.
  LoadRequest Open(const std::string& path);
  // A folder selected (or "New Secret"): a new secret there, for the given provider mode.
  LoadRequest New(const std::string& folder, const std::string& mode = {});
  // The provider choice of the new secret changed; nothing when it is the one shown.
  std::optional<LoadRequest> SwitchProvider(const std::string& mode);
  // The providers were rebuilt (unlock, logout, settings): the open target is evaluated
  // again. A file whose content was never shown is read now, so an unlock shows it; a load
  // still in flight is started again rather than overtaken by a mere refresh.
  std::optional<LoadRequest> Rebuilt();
  // An evaluation finished. False when a newer one has started: the result is dropped.
  bool Apply(const LoadRequest& request, const Evaluation& result);

  // The user edited the text: whether it now differs from the saved text.
  void TextEdited(bool differs);
  // The user ticked or unticked a recipient; now = the ticked rows.
  void Ticked(const std::vector<std::string>& now);

  // A save of target (the file, or the folder of a new secret) succeeded under finalPath
  // for these recipients. Nothing when the editor has moved to another target since.
  std::optional<LoadRequest> Saved(const std::string& target, const std::string& finalPath,
                                   const std::vector<std::string>& recipients);
  // The open file was upgraded to newPath.
  std::optional<LoadRequest> Upgraded(const std::string& oldPath, const std::string& newPath);
  // The whole vault was upgraded; exists answers whether a path is still there.
  std::optional<LoadRequest> VaultUpgraded(const std::function<bool(const std::string&)>& exists);
  // An entry was renamed, moved or restored from the trash (newPath set) or deleted
  // (newPath empty). Reaches the open file, the folder of a new secret and every folder
  // above them.
  std::optional<LoadRequest> PathChanged(const std::string& oldPath, const std::string& newPath);
  // Nothing open any more.
  void Close();

  // ---- state ----
  const std::string& Path() const { return path_; }
  bool IsNew() const { return isNew_; }
  const std::string& Mode() const { return mode_; }
  const ProviderPtr& Provider() const { return provider_; }
  Content ContentState() const { return content_; }
  const std::vector<std::string>& SavedRecipients() const { return saved_; }
  const std::vector<std::string>& TickedRecipients() const { return ticked_; }
  const std::vector<RecipientInfo>& Offered() const { return offered_; }
  bool TextDiffers() const { return textEdited_; }
  const std::string& Status() const { return status_; }
  ui::Importance StatusImportance() const { return importance_; }
  const std::string& ErrorText() const { return error_; }
  bool CanUpgrade() const { return canUpgrade_; }
  bool UpgradeIsAge() const { return upgradeIsAge_; }
  bool ListEnabled() const { return listEnabled_; }
  bool Locked() const { return locked_; }
  bool GPGEnabled() const { return gpgEnabled_; }
  bool Loading() const { return loading_; }
  // Set once by a refresh that found the shown file's provider locked while the file held
  // no unsaved change: the plaintext must go from the editor (and from the clipboard).
  bool TakeContentDropped() { return std::exchange(contentDropped_, false); }

  // ---- what the window shows ----
  // An edit the user made and has not saved: changed text or changed ticks.
  bool Dirty() const;
  // The tree is locked only by an unsaved edit.
  bool TreeEnabled() const { return !Dirty(); }
  // The text can be edited and saved: a new secret, or a file whose content was read. A
  // file shown without its content is never offered for saving, which would replace the
  // secret with an empty text.
  bool Editable() const;
  bool SaveEnabled() const { return Editable(); }

 private:
  LoadRequest begin(const std::string& path, bool isNew, LoadKind kind, const std::string& mode);
  std::vector<std::string> tickableOf(const std::vector<std::string>& fingerprints) const;

  std::atomic<std::uint64_t> ownCounter_{0};
  std::atomic<std::uint64_t>* counter_;
  std::optional<LoadRequest> pending_;  // the newest load, until it is applied

  std::string path_;
  bool isNew_ = false;
  std::string mode_;
  ProviderPtr provider_;
  Content content_ = Content::None;
  std::vector<std::string> saved_;   // lower case
  std::vector<std::string> ticked_;  // lower case
  std::vector<RecipientInfo> offered_;
  bool textEdited_ = false;
  std::string status_;
  ui::Importance importance_ = ui::Importance::Medium;
  std::string error_;
  bool canUpgrade_ = false;
  bool upgradeIsAge_ = false;
  bool listEnabled_ = true;
  bool locked_ = false;
  bool gpgEnabled_ = true;
  bool loading_ = false;
  bool contentDropped_ = false;
};

// Whether two recipient lists name the same keys, ignoring order and letter case.
bool SameRecipients(std::vector<std::string> a, std::vector<std::string> b);

}  // namespace keyfern::app
