// SPDX-License-Identifier: GPL-3.0-or-later
#include "uiRecipientList.h"

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

#include "ElidedCheckBox.h"
#include "ElidedLabel.h"
#include "Theme.h"

namespace keyfern::ui {

namespace {

std::string lowerASCII(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

const QString kAlgorithmPQ = QStringLiteral("   Algorithm: Post-Quantum (ML-KEM)");
const QString kAlgorithmClassical = QStringLiteral("   Algorithm: Classical (X25519)");

bool isPostQuantum(const std::string& lowerFingerprint) {
  return lowerFingerprint.size() >= 6 && lowerFingerprint.compare(0, 6, "age1pq") == 0;
}

}  // namespace

std::unique_ptr<uiRecipientList> NewRecipientList(QWidget* parentWindow) {
  return std::make_unique<uiRecipientList>(parentWindow);
}

uiRecipientList::uiRecipientList(QWidget* window) : parentWindow(window) {
  UIObject = new QWidget;
  root_ = UIObject;
  UIObject->setObjectName(QStringLiteral("recipientList"));

  auto* title = new QLabel(QStringLiteral("File Access Control"));
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  title->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);

  searchEntry = new QLineEdit;
  searchEntry->setPlaceholderText(QStringLiteral("Filter contacts..."));
  searchEntry->setAccessibleName(QStringLiteral("Filter contacts"));
  searchEntry->setClearButtonEnabled(true);
  QObject::connect(searchEntry, &QLineEdit::textChanged, UIObject, [this](const QString& q) { filterList(q); });

  statusLabel = new QLabel;
  statusLabel->setAlignment(Qt::AlignCenter);
  statusLabel->setWordWrap(true);
  QFont boldItalic = bold;
  boldItalic.setItalic(true);
  statusLabel->setFont(boldItalic);
  statusLabel->setAccessibleDescription(QStringLiteral("Selection status"));  // its name is its text

  auto* listHost = new QWidget;
  list = new QVBoxLayout(listHost);
  list->setAlignment(Qt::AlignTop);
  auto* scroll = new QScrollArea;
  scroll->setWidget(listHost);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setAccessibleName(QStringLiteral("Recipients"));

  auto* layout = new QVBoxLayout(UIObject);
  layout->addWidget(title);
  layout->addWidget(searchEntry);
  layout->addWidget(scroll, 1);
  layout->addWidget(statusLabel);
}

uiRecipientList::~uiRecipientList() { delete root_; }

void uiRecipientList::SetProvider(ProviderPtr p) { provider = std::move(p); }

void uiRecipientList::clearList() {
  while (QLayoutItem* item = list->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  rows.clear();
  ownedFingerprints.clear();
  allRows_.clear();
}

int uiRecipientList::WholeWidth() const {
  QFont italic = UIObject->font();
  italic.setItalic(true);
  const int text = QFontMetrics(italic).horizontalAdvance(kAlgorithmPQ);
  const QMargins outer = UIObject->layout() ? UIObject->layout()->contentsMargins() : QMargins();
  const QMargins inner = list->contentsMargins();
  const int scrollBar = UIObject->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  const int frame = 2 * UIObject->style()->pixelMetric(QStyle::PM_DefaultFrameWidth);
  return text + outer.left() + outer.right() + inner.left() + inner.right() + scrollBar + frame + 8;
}

void uiRecipientList::SetAvailableRecipients(const std::vector<RecipientInfo>& recipients) {
  clearList();
  if (!provider) {
    list->addWidget(new QLabel(QStringLiteral("No provider active")));
    statusLabel->setText(QString());
    return;
  }
  if (recipients.empty()) list->addWidget(new QLabel(QStringLiteral("No recipients found")));

  for (const RecipientInfo& r : recipients) {
    const std::string key = lowerASCII(r.Fingerprint);
    const bool pq = isPostQuantum(key);
    const QString name = QString::fromStdString(r.Name);

    auto* check = new ElidedCheckBox(r.HasPrivateKey ? name + QStringLiteral(" (Owner)") : name + QStringLiteral(" [EXTERNAL]"));
    if (r.HasPrivateKey) ownedFingerprints[key] = true;
    check->setBaseToolTip(QString::fromStdString(r.Fingerprint));
    check->setEnabled(!disabled);
    QObject::connect(check, &QCheckBox::toggled, UIObject, [this](bool) { validateSelection(); });

    auto* detail = new ElidedLabel(pq ? kAlgorithmPQ : kAlgorithmClassical);
    QFont italic = detail->font();
    italic.setItalic(true);
    detail->setFont(italic);
    detail->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    SetImportance(detail, r.HasPrivateKey ? Importance::Success : Importance::Warning);

    auto* copy = new QPushButton;
    copy->setIcon(ThemeIcon(QStringLiteral("edit-copy")));
    copy->setToolTip(QStringLiteral("Copy key"));
    copy->setAccessibleName(QStringLiteral("Copy key"));
    copy->setFlat(true);
    SetImportance(copy, Importance::Low);
    const QString fingerprint = QString::fromStdString(r.Fingerprint);
    QObject::connect(copy, &QPushButton::clicked, UIObject,
                     [fingerprint] { QGuiApplication::clipboard()->setText(fingerprint); });

    auto* container = new QWidget;
    auto* rowLayout = new QVBoxLayout(container);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    auto* line = new QHBoxLayout;
    line->addWidget(check, 1);
    line->addWidget(copy);
    rowLayout->addLayout(line);
    rowLayout->addWidget(detail);

    // A later duplicate of the same key replaces the earlier entry; both rows stay visible.
    const recipientRow row{container, check, r.Name + " " + r.Fingerprint};
    rows[key] = row;
    allRows_.push_back(row);
    list->addWidget(container);
  }
  validateSelection();
}

void uiRecipientList::filterList(const QString& query) {
  const std::string q = lowerASCII(query.toStdString());
  for (const recipientRow& row : allRows_) {
    const bool match = q.empty() || lowerASCII(row.name).find(q) != std::string::npos;
    row.container->setVisible(match);
  }
}

void uiRecipientList::SetSelected(const std::vector<std::string>& fingerprints) {
  for (auto& [key, row] : rows) {
    const QSignalBlocker block(row.check);
    row.check->setChecked(false);
  }
  for (const auto& f : fingerprints) {
    auto it = rows.find(lowerASCII(f));
    if (it == rows.end()) continue;
    const QSignalBlocker block(it->second.check);
    it->second.check->setChecked(true);
  }
  validateSelection();
}

std::vector<std::string> uiRecipientList::GetSelected() const {
  std::vector<std::string> out;
  for (const auto& [key, row] : rows)
    if (row.check->isChecked()) out.push_back(key);
  return out;
}

bool uiRecipientList::HasOwnSelected() const {
  for (const auto& [key, row] : rows)
    if (row.check->isChecked() && ownedFingerprints.count(key)) return true;
  return false;
}

void uiRecipientList::SetEnabled(bool enabled) {
  disabled = !enabled;
  searchEntry->setEnabled(enabled);
  for (const recipientRow& row : allRows_) row.check->setEnabled(enabled);
}

void uiRecipientList::validateSelection() {
  int count = 0;
  bool own = false, pq = false, classical = false;
  for (const auto& [key, row] : rows) {
    if (!row.check->isChecked()) continue;
    ++count;
    if (ownedFingerprints.count(key)) own = true;
    if (isPostQuantum(key)) pq = true;
    else classical = true;
  }

  QString text;
  Importance importance = Importance::Medium;
  if (count == 0) {
    text = QStringLiteral("Select at least one recipient");
  } else if (!own) {
    text = QStringLiteral("\u26A0\uFE0F CRITICAL: YOU WILL BE LOCKED OUT");
    importance = Importance::Danger;
  } else if (pq && classical) {
    text = QStringLiteral("\u274C ERROR: CANNOT MIX PQ AND CLASSICAL");
    importance = Importance::Danger;
  } else if (classical) {
    text = QStringLiteral("\u26A0\uFE0F Using Legacy Classical Crypto");
    importance = Importance::Warning;
  } else {
    text = QStringLiteral("\u2705 Secure Selection");
    importance = Importance::Success;
  }
  statusLabel->setText(text);
  SetImportance(statusLabel, importance);
  if (OnChanged) OnChanged();
}

}  // namespace keyfern::ui
