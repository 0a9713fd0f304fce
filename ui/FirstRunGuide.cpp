// SPDX-License-Identifier: GPL-3.0-or-later
#include "FirstRunGuide.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "FormWidgets.h"
#include "RoleIcon.h"
#include "Theme.h"

namespace keyfern::ui {

namespace {

QLabel* wrapped(const QString& text) {
  QLabel* l = PlainLabel(text);
  l->setWordWrap(true);
  return l;
}

void markStep(QLabel* step, const QString& title, bool done) {
  step->setText((done ? QStringLiteral("✓ ") : QStringLiteral("• ")) + title + (done ? QStringLiteral(" (done)") : QString()));
  SetImportance(step, done ? Importance::Success : Importance::Medium);
}

}  // namespace

FirstRunGuide::FirstRunGuide() {
  UIObject = new QWidget;
  root_ = UIObject;
  UIObject->setObjectName(QStringLiteral("firstRunGuide"));
  UIObject->setAccessibleName(QStringLiteral("Getting started"));

  auto* outer = new QVBoxLayout(UIObject);
  outer->setAlignment(Qt::AlignTop);
  outer->addWidget(PlainLabel(QStringLiteral("Welcome to Keyfern"), true));
  outer->addWidget(wrapped(QStringLiteral(
      "Your vault is an ordinary folder: every secret in it is one encrypted file. "
      "Two steps before your first secret:")));

  uiVaultStep = PlainLabel(QString(), true);
  outer->addSpacing(8);
  outer->addWidget(uiVaultStep);
  outer->addWidget(wrapped(QStringLiteral("Choose the folder that holds your secrets, or create a new, empty one.")));
  auto* vaultRow = new QHBoxLayout;
  uiOpenVault = FormButton(QStringLiteral("Open Vault Folder…"), RoleIcon("folderOpen"));
  uiNewVault = FormButton(QStringLiteral("New Empty Vault…"), ThemeIcon(QStringLiteral("folder-new")));
  vaultRow->addWidget(uiOpenVault);
  vaultRow->addWidget(uiNewVault);
  vaultRow->addStretch(1);
  outer->addLayout(vaultRow);

  uiIdentityStep = PlainLabel(QString(), true);
  outer->addSpacing(8);
  outer->addWidget(uiIdentityStep);
  outer->addWidget(wrapped(QStringLiteral(
      "Your identity is the key that opens your secrets. Keep its file outside the vault and "
      "back it up; protect it with a passphrase, which you then type into \"PQ Pwd (Age)\" above.")));
  auto* idRow = new QHBoxLayout;
  uiCreateIdentity = FormButton(QStringLiteral("Create Post-Quantum Identity…"), ThemeIcon(QStringLiteral("list-add")));
  uiUseGnuPG = FormButton(QStringLiteral("Use GnuPG Keys"), RoleIcon("history"));
  idRow->addWidget(uiCreateIdentity);
  idRow->addWidget(uiUseGnuPG);
  idRow->addStretch(1);
  outer->addLayout(idRow);

  // Optional: the passwords of another manager, once there is a vault to put them in.
  outer->addSpacing(8);
  outer->addWidget(PlainLabel(QStringLiteral("Coming from another password manager?"), true));
  outer->addWidget(wrapped(QStringLiteral(
      "Import a KeePassXC or KeePass database, an export of Bitwarden, 1Password, Chrome or Firefox, or a pass "
      "store: you see what comes in before anything is written. Later: Settings, Security Audit, \"Import…\".")));
  auto* importRow = new QHBoxLayout;
  uiImport = FormButton(QStringLiteral("Import Passwords…"), ThemeIcon(QStringLiteral("document-import")));
  importRow->addWidget(uiImport);
  importRow->addStretch(1);
  outer->addLayout(importRow);

  QObject::connect(uiOpenVault, &QPushButton::clicked, UIObject, [this] { if (OnOpenVault) OnOpenVault(); });
  QObject::connect(uiNewVault, &QPushButton::clicked, UIObject, [this] { if (OnNewVault) OnNewVault(); });
  QObject::connect(uiCreateIdentity, &QPushButton::clicked, UIObject, [this] { if (OnCreateIdentity) OnCreateIdentity(); });
  QObject::connect(uiUseGnuPG, &QPushButton::clicked, UIObject, [this] { if (OnUseGnuPG) OnUseGnuPG(); });
  QObject::connect(uiImport, &QPushButton::clicked, UIObject, [this] { if (OnImport) OnImport(); });
  Update({});
}

FirstRunGuide::~FirstRunGuide() { delete root_.data(); }

bool FirstRunGuide::Update(const Setup& setup) {
  markStep(uiVaultStep, QStringLiteral("1. Open a vault folder"), setup.hasVault);
  markStep(uiIdentityStep, QStringLiteral("2. Create your identity"), setup.hasIdentity);
  uiUseGnuPG->setVisible(setup.gnupgFound && !setup.hasIdentity);
  uiCreateIdentity->setEnabled(!setup.hasIdentity);
  uiImport->setEnabled(setup.hasVault);
  uiImport->setToolTip(setup.hasVault ? QString() : QStringLiteral("Open a vault folder first"));
  return Needed(setup);
}

QString FirstRunGuide::FindGnuPGFolder(const QString& home) {
  if (home.isEmpty()) return {};
  const QString dir = home + QStringLiteral("/.gnupg");
  const QFileInfo sec(dir + QStringLiteral("/secring.gpg"));
  const QFileInfo pub(dir + QStringLiteral("/pubring.gpg"));
  if (sec.isFile() && pub.isFile()) return dir;
  return {};
}

}  // namespace keyfern::ui
