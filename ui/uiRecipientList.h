// SPDX-License-Identifier: GPL-3.0-or-later
// The right-hand panel: every recipient the active provider can encrypt to, ticked for
// the open file, with the user's own keys marked, a copy button per key, a text filter
// and an advisory status line judging the current choice.
#pragma once

#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Provider.h"
#include "Records.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QVBoxLayout;
class QWidget;

namespace keyfern::ui {

class uiRecipientList {
 public:
  struct recipientRow {
    QWidget* container = nullptr;
    QCheckBox* check = nullptr;
    std::string name;  // Name, a blank and the fingerprint as given: what the filter searches
  };

  explicit uiRecipientList(QWidget* parentWindow);
  ~uiRecipientList();
  uiRecipientList(const uiRecipientList&) = delete;
  uiRecipientList& operator=(const uiRecipientList&) = delete;

  void SetProvider(ProviderPtr p);
  // The pane width at which a row's algorithm line reads whole; the shell places the
  // divider so the pane starts at least this wide.
  int WholeWidth() const;
  // Rebuilds every row, unticked, in the given order, then validates.
  void SetAvailableRecipients(const std::vector<RecipientInfo>& recipients);
  // Ticks exactly the rows of these fingerprints (any letter case) and validates once.
  void SetSelected(const std::vector<std::string>& fingerprints);
  // Lower-case fingerprints of the ticked rows; treat as a set.
  std::vector<std::string> GetSelected() const;
  bool HasOwnSelected() const;
  void SetEnabled(bool enabled);

  // Run at the end of every validation.
  std::function<void()> OnChanged;

  QWidget* UIObject = nullptr;
  QWidget* parentWindow;
  ProviderPtr provider;
  std::map<std::string, recipientRow> rows;
  QVBoxLayout* list = nullptr;
  QLineEdit* searchEntry = nullptr;
  QLabel* statusLabel = nullptr;
  std::map<std::string, bool> ownedFingerprints;
  bool disabled = false;

  void filterList(const QString& query);
  void validateSelection();

 private:
  void clearList();
  // Every row built, in display order, duplicates included, so the filter and
  // enabling reach them all.
  std::vector<recipientRow> allRows_;
  QWidget* root_ = nullptr;
};

std::unique_ptr<uiRecipientList> NewRecipientList(QWidget* parentWindow);

}  // namespace keyfern::ui
