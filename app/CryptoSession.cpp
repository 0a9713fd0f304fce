// SPDX-License-Identifier: GPL-3.0-or-later
#include "CryptoSession.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <cstdlib>
#include <sys/stat.h>

#include "EventThread.h"
#include "MainWindow.h"
#include "Preferences.h"
#include "ShellState.h"
#include "WindowLayout.h"
#include "lib/AgeProvider.h"
#include "lib/GPGProvider.h"
#include "lib/Security.h"

namespace keyfern::app {

CryptoSession::CryptoSession(ShellState& state, ui::Preferences& prefs, WindowLayout& layout, Poster post)
    : state_(state), prefs_(prefs), layout_(layout), post_(std::move(post)) {}

void CryptoSession::Wire() {
  state_.refreshCrypto = [this] { refreshCrypto(); };
  QObject::connect(state_.debounceTimer, &QTimer::timeout, state_.window, [this] { state_.refreshCrypto(); });
  QObject::connect(state_.prefDebounce, &QTimer::timeout, state_.window, [this] { state_.refreshCrypto(); });
  prefListener_ = prefs_.AddChangeListener([this] { onPreferenceChanged(); });
  for (QLineEdit* e : {state_.gpgPasswordEntry, state_.pqPasswordEntry})
    QObject::connect(e, &QLineEdit::textChanged, state_.window, [this](const QString& t) { onPassChanged(t); });
  QObject::connect(layout_.gpgLogoutBtn, &QPushButton::clicked, state_.window, [this] { handleGPGLogout(); });
  QObject::connect(layout_.pqLogoutBtn, &QPushButton::clicked, state_.window, [this] { handlePQLogout(); });
}

void CryptoSession::Unwire() {
  if (prefListener_) prefs_.RemoveChangeListener(prefListener_);
  prefListener_ = 0;
  for (QTimer* t : {state_.debounceTimer, state_.prefDebounce}) t->stop();
}

// What one rebuild works on and produces. The passwords are wiped when the last holder lets go.
struct CryptoSession::Run {
  bool held = false;
  std::uint64_t epoch = 0;
  bool gpgEnabled = true;
  std::string gpgPath, agePath, lastDir, pqPwd, gpgPwd;
  ProviderPtr nextGPG, nextAge;
  Error nextGPErr, nextAgeErr;
  // The unlock tests, made on the worker (the OpenPGP one decrypts the secret keys).
  bool ageUnlocked = false, gpgUnlocked = false;
  ~Run() {
    BurnString(pqPwd);
    BurnString(gpgPwd);
  }
};

void CryptoSession::refreshCrypto() {
  auto run = std::make_shared<Run>();
  run->gpgEnabled = prefs_.Bool("GPGEnabled", true);
  run->gpgPath = prefs_.String("GnuPGPath").toStdString();
  run->agePath = prefs_.String("AgeIdentityPath").toStdString();
  run->lastDir = prefs_.String("LastDirectoryLoaded").toStdString();
  run->pqPwd = state_.pqPasswordEntry->text().toStdString();
  run->gpgPwd = state_.gpgPasswordEntry->text().toStdString();
  run->held = held_;
  run->epoch = lockEpoch_.load();

  ui::startWorker([this, run] {
    // Locked: nothing is built until the user asks to unlock.
    if (run->held) {
      std::unique_lock lock(state_.mu);
      if (state_.gpgProvider) state_.gpgProvider->Wipe();
      if (state_.ageProvider) state_.ageProvider->Wipe();
      state_.gpgProvider.reset();
      state_.ageProvider.reset();
      lock.unlock();
      post_([this, run] { apply(run); });
      return;
    }
    if (run->gpgEnabled && !run->gpgPath.empty()) {
      auto gp = NewGPGProvider(run->gpgPath + "/secring.gpg", run->gpgPath + "/pubring.gpg");
      if (gp.value) run->nextGPG = gp.value;
      run->nextGPErr = gp.err;
    }
    if (!run->agePath.empty()) {
      auto ap = NewAgeProvider(run->agePath, run->pqPwd);
      if (ap.value) {
        // Nobody else sees the provider before its root is set.
        if (!run->lastDir.empty()) ap.value->SetVaultRoot(run->lastDir);
        run->nextAge = ap.value;
      }
      run->nextAgeErr = ap.err;
    }
    run->ageUnlocked = run->nextAge && run->nextAge->TestPassword(run->pqPwd);
    run->gpgUnlocked = run->gpgEnabled && run->nextGPG && run->nextGPG->TestPassword(run->gpgPwd);
    {
      std::unique_lock lock(state_.mu);
      // A lock came after this run began: its keys are not wanted any more.
      if (run->epoch != lockEpoch_.load()) {
        for (ProviderPtr* next : {&run->nextGPG, &run->nextAge}) {
          if (*next) (*next)->Wipe();
          next->reset();
        }
      }
      if (state_.gpgProvider) state_.gpgProvider->Wipe();
      if (state_.ageProvider) state_.ageProvider->Wipe();
      state_.gpgProvider = run->nextGPG;
      state_.ageProvider = run->nextAge;
    }
    post_([this, run] { apply(run); });
  });
}

void CryptoSession::apply(const std::shared_ptr<Run>& run) {
  // At most one permission prompt per run, the identity file first.
  if (!checkPermissions(run->nextAgeErr) && run->gpgEnabled) checkPermissions(run->nextGPErr);

  const bool ageUnlocked = run->ageUnlocked;
  if (ageUnlocked && run->nextAge) {
    ownAgeRecipients_ = run->nextAge->GetRecipients();
    ownAgePath_ = run->agePath;
  }
  state_.pqPasswordEntry->setVisible(!ageUnlocked);
  state_.pqAuthBox->setVisible(ageUnlocked);
  state_.pqAuthContainer->update();

  const bool gpgUnlocked = run->gpgUnlocked;
  state_.gpgPasswordEntry->setVisible(!gpgUnlocked);
  state_.gpgAuthBox->setVisible(gpgUnlocked);
  state_.gpgAuthWrapper->setVisible(run->gpgEnabled);
  state_.gpgAuthContainer->update();

  if (ageUnlocked) {
    state_.ageStatusBinding.Set("Status: Identity Unlocked (Ready)");
  } else if (!run->agePath.empty() && run->nextAgeErr) {
    state_.ageStatusBinding.Set("Status: Locked (" + QString::fromStdString(run->nextAgeErr.Message()) + ")");
  } else if (!run->agePath.empty()) {
    state_.ageStatusBinding.Set("Status: Locked");
  } else {
    state_.ageStatusBinding.Set("Status: Not Configured");
  }
  state_.ageUnlockedBinding.Set(ageUnlocked);

  // A passphrase that was typed and refused is said to be wrong, beside its field.
  const bool pqWrong = !ageUnlocked && !run->pqPwd.empty() && IsWrongPassphrase(run->nextAgeErr);
  layout_.SetPasswordHint(state_.pqPasswordEntry, pqWrong ? QStringLiteral("Wrong passphrase") : QString());
  const bool gpgWrong = run->gpgEnabled && run->nextGPG && !gpgUnlocked && !run->gpgPwd.empty();
  layout_.SetPasswordHint(state_.gpgPasswordEntry, gpgWrong ? QStringLiteral("Wrong passphrase") : QString());

  ageUnlocked_ = ageUnlocked;
  gpgUnlocked_ = gpgUnlocked;
  ++applied_;
  if (OnApplied) OnApplied();
}

bool CryptoSession::checkPermissions(const Error& err) {
  const Error perms = err.Find(ErrorKind::InsecurePerms);
  if (!perms) return false;
  if (state_.isShowingPermsModal) return true;
  state_.isShowingPermsModal = true;
  const std::string path = perms.Path();
  layout_.ConfirmAsync("Critical Security Risk",
               "Insecure file permissions detected.\n\nPath: " + QString::fromStdString(sanitizePath(path)) +
                   "\n\nCorrect to 0600 (Owner Only)?",
               [this, path](bool yes) {
                 if (yes) {
                   // The real path; a failure shows up again on the next run.
                   (void)::chmod(path.c_str(), 0600);
                   state_.refreshCrypto();
                 }
                 state_.isShowingPermsModal = false;
               });
  return true;
}

std::string CryptoSession::sanitizePath(const std::string& path) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return path;
  const std::string h = home;
  std::string out;
  std::size_t pos = 0;
  for (std::size_t at; (at = path.find(h, pos)) != std::string::npos; pos = at + h.size()) {
    out.append(path, pos, at - pos);
    out += '~';
  }
  out.append(path, pos, std::string::npos);
  return out;
}

void CryptoSession::onPassChanged(const QString&) {
  // Typing a password is asking to unlock.
  held_ = false;
  state_.debounceTimer->start();
}

void CryptoSession::Lock() {
  held_ = true;
  ++lockEpoch_;
  state_.debounceTimer->stop();
  {
    std::unique_lock lock(state_.mu);
    if (state_.gpgProvider) state_.gpgProvider->Wipe();
    if (state_.ageProvider) state_.ageProvider->Wipe();
    state_.gpgProvider.reset();
    state_.ageProvider.reset();
  }
  for (QLineEdit* entry : {state_.gpgPasswordEntry, state_.pqPasswordEntry}) {
    const QSignalBlocker block(entry);
    entry->setText(QString());
    entry->show();
  }
  state_.gpgAuthBox->hide();
  state_.pqAuthBox->hide();
  layout_.SetPasswordHint(state_.gpgPasswordEntry, QString());
  layout_.SetPasswordHint(state_.pqPasswordEntry, QString());
  // The badges and the status follow in the apply step.
  state_.refreshCrypto();
}

void CryptoSession::Release() { held_ = false; }

void CryptoSession::onPreferenceChanged() {
  if (QThread::currentThread() == qApp->thread()) {
    state_.prefDebounce->start();
    return;
  }
  post_([this] { state_.prefDebounce->start(); });
}

void CryptoSession::logout(QLineEdit* entry) {
  // Emptied without a change notification, so no debounce starts; setText also drops the
  // field's undo history, which held the password.
  {
    const QSignalBlocker block(entry);
    entry->setText(QString());
  }
  entry->show();
  state_.refreshCrypto();
}

void CryptoSession::handleGPGLogout() { logout(state_.gpgPasswordEntry); }
void CryptoSession::handlePQLogout() { logout(state_.pqPasswordEntry); }

}  // namespace keyfern::app
