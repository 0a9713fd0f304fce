// SPDX-License-Identifier: GPL-3.0-or-later
#include "Bindable.h"

#include <gtest/gtest.h>

#include <QString>
#include <vector>

using keyfern::ui::Bindable;

TEST(Bindable, NotifiesChangesOnlyAndStopsAfterRemoval) {
  Bindable<QString> status(QStringLiteral("Status: Not Configured"));
  std::vector<QString> seen;
  const int id = status.AddListener([&](const QString& v) { seen.push_back(v); });
  EXPECT_TRUE(seen.empty());  // no call for the initial value

  status.Set("Status: Locked");
  status.Set("Status: Locked");
  status.Set("Status: Identity Unlocked (Ready)");
  EXPECT_EQ(seen, (std::vector<QString>{"Status: Locked", "Status: Identity Unlocked (Ready)"}));
  EXPECT_EQ(status.Get(), "Status: Identity Unlocked (Ready)");

  status.RemoveListener(id);
  status.Set("Status: Not Configured");
  EXPECT_EQ(seen.size(), 2u);
}

TEST(Bindable, ListenerMayRemoveItselfWhileNotified) {
  Bindable<bool> unlocked(false);
  int a = 0, b = 0;
  int idA = 0;
  idA = unlocked.AddListener([&](bool) {
    ++a;
    unlocked.RemoveListener(idA);
  });
  unlocked.AddListener([&](bool) { ++b; });
  unlocked.Set(true);
  unlocked.Set(false);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
}
