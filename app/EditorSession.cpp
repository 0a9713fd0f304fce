// SPDX-License-Identifier: GPL-3.0-or-later
#include "EditorSession.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "lib/Migration.h"

namespace keyfern::app {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// path is folder itself or lies below it.
bool within(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  if (path == folder) return true;
  const std::string prefix = folder.back() == '/' ? folder : folder + "/";
  return path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

bool SameRecipients(std::vector<std::string> a, std::vector<std::string> b) {
  if (a.size() != b.size()) return false;
  for (auto& s : a) s = lower(std::move(s));
  for (auto& s : b) s = lower(std::move(s));
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

EditorSession::EditorSession(std::atomic<std::uint64_t>* counter) : counter_(counter ? counter : &ownCounter_) {}

LoadRequest EditorSession::begin(const std::string& path, bool isNew, LoadKind kind, const std::string& mode) {
  LoadRequest r;
  r.id = ++*counter_;
  r.path = path;
  r.isNew = isNew;
  r.kind = kind;
  r.mode = mode;
  pending_ = r;
  if (kind == LoadKind::Full) loading_ = true;
  return r;
}

LoadRequest EditorSession::Open(const std::string& path) { return begin(path, false, LoadKind::Full, {}); }

LoadRequest EditorSession::New(const std::string& folder, const std::string& mode) {
  return begin(folder, true, LoadKind::Full, mode);
}

std::optional<LoadRequest> EditorSession::SwitchProvider(const std::string& mode) {
  // A new secret being prepared: the switch travels with it.
  if (pending_ && pending_->kind == LoadKind::Full) {
    if (!pending_->isNew) return std::nullopt;
    LoadRequest again = *pending_;
    return begin(again.path, true, LoadKind::Full, mode);
  }
  if (!isNew_ || path_.empty() || mode == mode_) return std::nullopt;
  return begin(path_, true, LoadKind::Refresh, mode);
}

std::optional<LoadRequest> EditorSession::Rebuilt() {
  // A load in flight used the old providers; it starts again as what it was.
  if (pending_) {
    const LoadRequest again = *pending_;
    return begin(again.path, again.isNew, again.kind, again.mode);
  }
  if (path_.empty()) return std::nullopt;
  if (!isNew_ && content_ != Content::Read && !Dirty()) return begin(path_, false, LoadKind::Full, {});
  return begin(path_, isNew_, LoadKind::Refresh, isNew_ ? mode_ : std::string());
}

std::vector<std::string> EditorSession::tickableOf(const std::vector<std::string>& fingerprints) const {
  // Only keys the list offers can be ticked there.
  std::set<std::string> offered;
  for (const RecipientInfo& r : offered_) offered.insert(lower(r.Fingerprint));
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& f : fingerprints) {
    std::string l = lower(f);
    if (offered.count(l) && seen.insert(l).second) out.push_back(std::move(l));
  }
  return out;
}

bool EditorSession::Apply(const LoadRequest& request, const Evaluation& r) {
  if (!pending_ || pending_->id != request.id) return false;
  pending_.reset();
  loading_ = false;

  provider_ = r.matchedProvider;
  offered_ = r.availableRecipients;
  status_ = r.status;
  importance_ = r.importance;
  canUpgrade_ = r.canUpgrade;
  upgradeIsAge_ = r.upgradeIsAge;
  locked_ = r.isLocked;
  listEnabled_ = !r.isLocked && !r.isSymmetric;
  gpgEnabled_ = r.gpgEnabled;
  error_ = r.loadErr ? r.loadErr.Message() : std::string();
  const std::vector<std::string> fileTicks = tickableOf(r.currentRecipients);

  switch (request.kind) {
    case LoadKind::Full:
      path_ = request.path;
      isNew_ = request.isNew;
      mode_ = isNew_ ? r.mode : std::string();
      if (isNew_ || path_.empty()) content_ = Content::None;
      else if (r.hasData) content_ = Content::Read;
      else content_ = r.loadErr ? Content::Failed : Content::Unread;
      saved_ = ticked_ = fileTicks;
      textEdited_ = false;
      break;
    case LoadKind::Refresh:
      // A new secret switched to the other provider: the earlier ticks name keys of the
      // other kind, so it starts from the new provider's own keys.
      if (isNew_ && r.mode != mode_) {
        mode_ = r.mode;
        saved_ = ticked_ = fileTicks;
      }
      // Otherwise the ticks stay as the user left them, also while no provider offers
      // them (a logout): they come back with the provider.
      // Its identity was logged out since the secret was read: the plaintext goes, unless
      // the user had changed it; the next unlock reads the file again.
      if (!isNew_ && !path_.empty() && r.isLocked && content_ == Content::Read && !Dirty()) {
        content_ = Content::Unread;
        contentDropped_ = true;
      }
      break;
    case LoadKind::Rebase:
      path_ = request.path;
      saved_ = ticked_ = fileTicks;
      break;
  }
  return true;
}

void EditorSession::TextEdited(bool differs) {
  if (path_.empty()) return;
  textEdited_ = differs;
}

void EditorSession::Ticked(const std::vector<std::string>& now) {
  if (path_.empty() || !provider_) return;
  std::set<std::string> offered;
  for (const RecipientInfo& r : offered_) offered.insert(lower(r.Fingerprint));
  std::vector<std::string> next;
  for (const std::string& f : now) next.push_back(lower(f));
  // Keys ticked earlier that the list does not offer now stay ticked.
  for (const std::string& t : ticked_)
    if (!offered.count(t)) next.push_back(t);
  ticked_ = std::move(next);
}

std::optional<LoadRequest> EditorSession::Saved(const std::string& target, const std::string& finalPath,
                                                const std::vector<std::string>& recipients) {
  if (target != path_) return std::nullopt;
  path_ = finalPath;
  isNew_ = false;
  mode_.clear();
  content_ = Content::Read;
  textEdited_ = false;
  saved_.clear();
  for (const std::string& r : recipients) saved_.push_back(lower(r));
  ticked_ = saved_;
  error_.clear();
  return begin(finalPath, false, LoadKind::Refresh, {});
}

std::optional<LoadRequest> EditorSession::Upgraded(const std::string& oldPath, const std::string& newPath) {
  if (isNew_ || oldPath != path_) return std::nullopt;
  path_ = newPath;
  return begin(newPath, false, LoadKind::Rebase, {});
}

std::optional<LoadRequest> EditorSession::VaultUpgraded(const std::function<bool(const std::string&)>& exists) {
  if (path_.empty()) return std::nullopt;
  if (exists(path_)) return begin(path_, isNew_, LoadKind::Refresh, isNew_ ? mode_ : std::string());
  if (isNew_) {
    if (!Dirty()) Close();
    return std::nullopt;
  }
  const std::string migrated = MigratedName(path_);
  if (exists(migrated)) {
    path_ = migrated;
    return begin(migrated, false, LoadKind::Rebase, {});
  }
  if (!Dirty()) Close();
  return std::nullopt;
}

std::optional<LoadRequest> EditorSession::PathChanged(const std::string& oldPath, const std::string& newPath) {
  // A load in flight for a moved target would find nothing; follow it too.
  if (pending_ && pending_->kind == LoadKind::Full && within(pending_->path, oldPath)) {
    if (newPath.empty()) {
      pending_.reset();
      loading_ = false;
      if (!within(path_, oldPath)) return std::nullopt;
    } else {
      LoadRequest again = *pending_;
      again.path = newPath + again.path.substr(oldPath.size());
      return begin(again.path, again.isNew, LoadKind::Full, again.mode);
    }
  }
  if (!within(path_, oldPath)) return std::nullopt;
  if (newPath.empty()) {
    Close();
    return std::nullopt;
  }
  path_ = newPath + path_.substr(oldPath.size());
  // A new secret keeps what was typed; a file is read again under its new name.
  if (isNew_) return begin(path_, true, LoadKind::Refresh, mode_);
  if (Dirty()) return begin(path_, false, LoadKind::Refresh, {});
  return begin(path_, false, LoadKind::Full, {});
}

void EditorSession::Close() {
  pending_.reset();
  loading_ = false;
  path_.clear();
  isNew_ = false;
  mode_.clear();
  provider_.reset();
  content_ = Content::None;
  saved_.clear();
  ticked_.clear();
  offered_.clear();
  textEdited_ = false;
  status_.clear();
  importance_ = ui::Importance::Medium;
  error_.clear();
  canUpgrade_ = false;
  upgradeIsAge_ = false;
  listEnabled_ = true;
  locked_ = false;
  ++*counter_;  // a load still running for the old target is dropped
}

bool EditorSession::Dirty() const {
  if (path_.empty()) return false;
  return textEdited_ || !SameRecipients(ticked_, saved_);
}

bool EditorSession::Editable() const { return !path_.empty() && (isNew_ || content_ == Content::Read); }

}  // namespace keyfern::app
