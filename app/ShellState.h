// SPDX-License-Identifier: GPL-3.0-or-later
// The state every handler of the shell shares; one instance lives as long as the process.
#pragma once

#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>

#include "Bindable.h"
#include "lib/Provider.h"

class QLineEdit;
class QTimer;
class QWidget;

namespace keyfern::ui {
class FileTree;
class uiRecipientList;
class uiTextEditor;
}  // namespace keyfern::ui

namespace keyfern::app {

class MainWindow;

struct ShellState {
  // Guards gpgProvider, ageProvider and isMigrating; held only while handles or the flag
  // are copied or replaced, never during a provider, file or dialog operation.
  std::shared_mutex mu;
  std::shared_ptr<Provider> gpgProvider;
  std::shared_ptr<Provider> ageProvider;
  // Number of the newest editor load; a finished load with another number is dropped.
  std::atomic<std::uint64_t> currentLoadID{0};
  bool isMigrating = false;
  // GUI thread only.
  bool isShowingPermsModal = false;

  // Rebuilds both providers; set during start-up before any caller can run.
  std::function<void()> refreshCrypto;

  // Single-shot debounce timers, owned by the window and touched on the GUI thread only
  // (a preference listener on another thread posts there first). "Pending" = active.
  QTimer* debounceTimer = nullptr;  // the two password fields, 500 ms
  QTimer* prefDebounce = nullptr;   // preference changes, 250 ms

  ui::Bindable<QString> ageStatusBinding{QStringLiteral("Status: Not Configured")};
  ui::Bindable<bool> ageUnlockedBinding{false};

  // Widgets: created by the shell, children of the window, GUI thread only.
  MainWindow* window = nullptr;
  QLineEdit* gpgPasswordEntry = nullptr;
  QLineEdit* pqPasswordEntry = nullptr;
  QWidget* gpgAuthBox = nullptr;
  QWidget* pqAuthBox = nullptr;
  QWidget* gpgAuthContainer = nullptr;
  QWidget* pqAuthContainer = nullptr;
  QWidget* gpgAuthWrapper = nullptr;
  QWidget* privacyShield = nullptr;

  // The three panels; owned by the shell. fileTree stays null when it could not be built.
  ui::uiTextEditor* editor = nullptr;
  ui::uiRecipientList* recipientList = nullptr;
  ui::FileTree* fileTree = nullptr;

  // The root containers of the tree, the editor and the recipient list, as placed in the
  // splits (placeholders until those widgets are handed to the shell).
  QWidget* fileTreePane = nullptr;
  QWidget* editorPane = nullptr;
  QWidget* recipientListPane = nullptr;
};

}  // namespace keyfern::app
