// SPDX-License-Identifier: GPL-3.0-or-later
// Takes the pictures of the user guide: the main window with a secret open, the settings
// window and the address book, over a small made-up vault in a temporary folder. Run by
// scripts/screenshots.sh under Xvfb. Usage: keyfern-docshots OUTPUT-FOLDER [THEME]
#include <QAbstractItemModel>
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPushButton>
#include <QPixmap>
#include <QTest>
#include <QThreadPool>
#include <QTreeView>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "Application.h"
#include "FileTree.h"
#include "FileTreeModel.h"
#include "MainWindow.h"
#include "Preferences.h"
#include "Shell.h"
#include "Theme.h"
#include "lib/AgeProvider.h"
#include "lib/GPGProvider.h"
#include "lib/age/Age.h"
#include "lib/age/KeyIdentity.h"

namespace fs = std::filesystem;
using namespace keyfern;

namespace {

bool waitFor(const std::function<bool()>& cond, int timeoutMs = 10000) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QTest::qWait(5);
  }
  return true;
}

// Lets every worker finish and every posted result apply.
void settle() {
  for (int i = 0; i < 50; ++i) {
    QThreadPool::globalInstance()->waitForDone(5000);
    for (int k = 0; k < 5; ++k) QCoreApplication::processEvents();
    if (QThreadPool::globalInstance()->activeThreadCount() == 0) break;
  }
  QTest::qWait(300);  // let the window repaint
}

void writeText(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
}

bool save(QWidget* w, const fs::path& out) {
  QImage img = w->grab().toImage();
  if (img.width() > 1000) img = img.scaledToWidth(1000, Qt::SmoothTransformation);
  const bool ok = img.save(QString::fromStdString(out.string()), "PNG", 9);
  std::printf("docshots: %s%s\n", out.c_str(), ok ? "" : " (failed)");
  return ok;
}

QWidget* topLevelOtherThan(QWidget* main) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w != main && w->isVisible() && w->isWindow() && !w->windowTitle().isEmpty()) return w;
  return nullptr;
}

QModelIndex findRow(const QAbstractItemModel* m, const std::string& path, const QModelIndex& parent = {}) {
  for (int r = 0; r < m->rowCount(parent); ++r) {
    const QModelIndex i = m->index(r, 0, parent);
    if (i.data(ui::FileTreeModel::PathRole).toString().toStdString() == path) return i;
    if (QModelIndex f = findRow(m, path, i); f.isValid()) return f;
  }
  return {};
}

std::string newRecipient() {
  auto id = age::KeyIdentity::Generate(age::KeyType::Hybrid);
  return (*id)->Recipient()->String();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: keyfern-docshots OUTPUT-FOLDER [THEME]\n");
    return 2;
  }
  const fs::path out = fs::absolute(argv[1]);
  const QString theme = argc > 2 ? QString::fromUtf8(argv[2]) : QString::fromUtf8(ui::kThemeSystemDefault);
  fs::create_directories(out);

  QApplication app(argc, argv);
  app::SetApplicationMetadata();

  char tmpl[] = "/tmp/keyfern-docshots-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path work = tmpl;
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{work};

  // A vault a person might have: a few folders, secrets shared with a contact, one legacy file.
  const fs::path vault = work / "vault";
  const fs::path identity = work / "keyfern_pq_key.txt";
  for (const char* d : {"email", "banking", "social", "recipients"}) fs::create_directories(vault / d);
  fs::permissions(vault, fs::perms::owner_all);
  if (Error err = GeneratePQIdentity(identity.string(), "")) {
    std::fprintf(stderr, "docshots: %s\n", err.Message().c_str());
    return 1;
  }
  const std::string alice = newRecipient();
  writeText(vault / "recipients" / "alice.txt", alice + "\n");
  writeText(vault / "recipients" / "bob.txt", newRecipient() + "\n");
  auto age = NewAgeProvider(identity.string(), "");
  if (!age) return 1;
  (*age)->SetVaultRoot(vault.string());
  const auto own = (*age)->GetRecipients();
  auto withAlice = own;
  withAlice.push_back(alice);
  struct Secret {
    const char* path;
    const char* text;
    bool shared;
  };
  const Secret secrets[] = {
      {"email/personal.pq", "tulip-orbit-7-canyon\nuser: jo@example.org\nhttps://mail.example.org\n", true},
      {"email/work.pq", "Kx4!mR9#vQ2$\nuser: j.doe\n", false},
      {"banking/checking.pq", "PIN 4821\nonline: Trail-Brisk-42\n", true},
      {"social/forum.pq", "hollow-maple-19\n", false},
      {"wifi.pq", "home network: glass-harbor-88\n", false},
  };
  for (const Secret& s : secrets)
    if (Error err = (*age)->WriteEncryptedTextToFilePath((vault / s.path).string(), s.text, s.shared ? withAlice : own)) {
      std::fprintf(stderr, "docshots: %s\n", err.Message().c_str());
      return 1;
    }
  // One legacy file, made with the test keyrings, so the audit has something to upgrade.
  const fs::path rings = work / "gnupg";
  fs::create_directories(rings);
  for (const char* f : {"secring.gpg", "pubring.gpg"}) {
    fs::copy_file(fs::path(KEYFERN_SOURCE_DIR) / "tests/fixtures/gpg/plain" / f, rings / f);
    fs::permissions(rings / f, fs::perms::owner_read | fs::perms::owner_write);
  }
  if (auto gpg = NewGPGProvider((rings / "secring.gpg").string(), (rings / "pubring.gpg").string()))
    (void)(*gpg)->WriteEncryptedTextToFilePath((vault / "social" / "old-forum.gpg").string(), "legacy-secret\n", {});

  ui::Preferences prefs(QString::fromStdString((work / "prefs.ini").string()));
  prefs.SetString("AppTheme", theme);
  prefs.SetString("AgeIdentityPath", QString::fromStdString(identity.string()));
  prefs.SetString("GnuPGPath", QString::fromStdString(rings.string()));
  prefs.SetString("LastDirectoryLoaded", QString::fromStdString(vault.string()));
  ui::ApplyThemeNamed(app, theme);

  int status = 0;
  {
    app::Shell shell(prefs);
    if (shell.InitError()) return 1;
    shell.Show();
    QWidget* main = shell.Window();
    if (!waitFor([&] { return shell.CryptoAppliedCount() >= 1; }) ||
        !waitFor([&] { return !shell.Tree()->IsLoading() && shell.Tree()->uiTree->model()->rowCount() > 0; })) {
      std::fprintf(stderr, "docshots: the vault did not load\n");
      return 1;
    }
    // Open a secret as a click in the tree does.
    QTreeView* view = shell.Tree()->uiTree;
    const QModelIndex row = findRow(view->model(), (vault / "email" / "personal.pq").string());
    if (row.isValid()) {
      for (QModelIndex up = row.parent(); up.isValid(); up = up.parent()) view->expand(up);
      view->scrollTo(row);
      QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(row).center());
    }
    settle();
    if (!save(main, out / "main-window.png")) status = 1;

    shell.handleSettings();
    settle();
    if (QWidget* settings = topLevelOtherThan(main)) {
      if (!save(settings, out / "settings.png")) status = 1;
      settings->close();
      settle();
    } else {
      std::fprintf(stderr, "docshots: the settings window did not open\n");
      status = 1;
    }

    shell.handleAddressBook();
    settle();
    if (QWidget* book = topLevelOtherThan(main)) {
      // Select the contact "alice" so the window lists the files she can open.
      QPushButton* alice = nullptr;
      waitFor([&] {
        for (QPushButton* b : book->findChildren<QPushButton*>())
          if (b->isVisible() && b->text().trimmed() == "alice") alice = b;
        return alice != nullptr;
      });
      if (alice) alice->click();
      else std::fprintf(stderr, "docshots: no contact row for alice\n");
      settle();
      if (!save(book, out / "address-book.png")) status = 1;
      book->close();
    } else {
      std::fprintf(stderr, "docshots: the address book did not open\n");
      status = 1;
    }
    settle();
  }
  return status;
}
