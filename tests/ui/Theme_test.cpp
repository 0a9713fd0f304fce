// SPDX-License-Identifier: GPL-3.0-or-later
// The five appearances, the premium colour and size tables, and importance styling that
// follows the installed theme in every open window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>

#include "DefaultTheme.h"
#include "Preferences.h"
#include "PremiumTheme.h"
#include "TestSupport.h"
#include "Theme.h"

using namespace keyfern::ui;

namespace {

QApplication& app() { return *qobject_cast<QApplication*>(QCoreApplication::instance()); }

QColor rgba(unsigned rgb, int alpha) { return QColor((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF, alpha); }

// The colour a widget actually paints at a point, after the event loop settled.
QColor pixelAt(QWidget* w, QPoint p) {
  QApplication::processEvents();
  return w->grab().toImage().pixelColor(p);
}

struct ColourRow {
  const char* role;
  QColor dark;
  QColor light;
};

const ColourRow kPremiumColours[] = {
    {"background", rgba(0x121212, 255), rgba(0xE1E1E6, 255)},
    {"foreground", rgba(0xE0E0E0, 255), rgba(0x000000, 255)},
    {"button", rgba(0x2D2D2D, 255), rgba(0xF5F5F7, 255)},
    {"disabledButton", rgba(0x181818, 255), rgba(0xCDCDD2, 255)},
    {"disabled", rgba(0x6E6E6E, 255), rgba(0x646469, 255)},
    {"error", rgba(0xFF3B30, 255), rgba(0xAF241A, 255)},
    {"hover", rgba(0xFFFFFF, 20), rgba(0x000000, 15)},
    {"pressed", rgba(0xFFFFFF, 40), rgba(0x000000, 30)},
    {"primary", rgba(0x007AFF, 255), rgba(0x007AFF, 255)},
    {"success", rgba(0x34C759, 255), rgba(0x248A3D, 255)},
    {"warning", rgba(0xFF9500, 255), rgba(0xAF5200, 255)},
    {"inputBackground", rgba(0x1E1E1E, 255), rgba(0xFFFFFF, 255)},
    {"inputBorder", rgba(0x3C3C3C, 255), rgba(0xD2D2D6, 255)},
    {"overlayBackground", rgba(0x1E1E1E, 230), rgba(0xFFFFFF, 245)},
    {"separator", rgba(0x262626, 255), rgba(0xC8C8CC, 255)},
    {"shadow", rgba(0x000000, 120), rgba(0x000000, 35)},
    {"systemAction", rgba(0xAF52FF, 255), rgba(0x581EB4, 255)},
    {"foregroundOnError", rgba(0xFFFFFF, 255), rgba(0xFFFFFF, 255)},
    {"foregroundOnPrimary", rgba(0xFFFFFF, 255), rgba(0xFFFFFF, 255)},
    {"foregroundOnSuccess", rgba(0xFFFFFF, 255), rgba(0xFFFFFF, 255)},
    {"foregroundOnWarning", rgba(0xFFFFFF, 255), rgba(0xFFFFFF, 255)},
};

class ThemeTest : public ::testing::Test {
 protected:
  void TearDown() override { ApplyThemeNamed(app(), kThemeSystemDefault); }
};

TEST_F(ThemeTest, PremiumColoursComeFromTheOwnVariantWhateverIsRequested) {
  const PremiumTheme dark(ThemeVariant::Dark), light(ThemeVariant::Light);
  for (const auto& row : kPremiumColours) {
    for (ThemeVariant asked : {ThemeVariant::Dark, ThemeVariant::Light}) {
      EXPECT_EQ(dark.Color(row.role, asked), row.dark) << row.role;
      EXPECT_EQ(light.Color(row.role, asked), row.light) << row.role;
    }
  }
}

TEST_F(ThemeTest, PremiumSizesAndFallbacks) {
  const PremiumTheme theme(ThemeVariant::Light);
  const std::pair<const char*, double> sizes[] = {{"text", 14},       {"padding", 8},     {"headingText", 22},
                                                  {"inputBorder", 1}, {"inputRadius", 10}, {"selectionRadius", 6}};
  for (const auto& [name, value] : sizes) EXPECT_EQ(theme.Size(name), value) << name;
  const DefaultTheme builtin(DefaultTheme::Mode::ForcedLight);
  EXPECT_EQ(theme.Size("scrollBar"), builtin.Size("scrollBar"));
  EXPECT_EQ(theme.Icon("folder").name(), builtin.Icon("folder").name());
}

// Roles outside the table follow the theme's own variant of the built-in theme, even while
// the running application (standing in for a dark desktop) is dark.
TEST_F(ThemeTest, PremiumLightTakesOtherColoursFromTheLightBuiltinTheme) {
  ApplyThemeNamed(app(), kThemeDarkMode);
  ASSERT_EQ(DefaultTheme::VariantOf(QApplication::palette()), ThemeVariant::Dark);
  const PremiumTheme light(ThemeVariant::Light);
  const DefaultTheme builtinLight(DefaultTheme::Mode::ForcedLight), builtinDark(DefaultTheme::Mode::ForcedDark);
  for (const char* role : {"placeholder", "focus", "selection", "hyperlink", "scrollBar", "headerBackground"}) {
    EXPECT_EQ(light.Color(role, ThemeVariant::Dark), builtinLight.Color(role, ThemeVariant::Light)) << role;
  }
  EXPECT_NE(light.Color("placeholder", ThemeVariant::Dark), builtinDark.Color("placeholder", ThemeVariant::Dark));

  const QPalette p = *light.Palette();
  const QPalette lightBuiltin = DefaultTheme::BuiltinPalette(ThemeVariant::Light);
  EXPECT_EQ(p.color(QPalette::Window), rgba(0xE1E1E6, 255));
  EXPECT_EQ(p.color(QPalette::Highlight), rgba(0x007AFF, 255));
  EXPECT_EQ(p.color(QPalette::LinkVisited), lightBuiltin.color(QPalette::LinkVisited));
  EXPECT_EQ(p.color(QPalette::BrightText), lightBuiltin.color(QPalette::BrightText));
}

TEST_F(ThemeTest, NamesAreExactAndUnknownNamesGiveTheSystemDefault) {
  struct Case {
    const char* name;
    QString style;  // empty: the platform's style
    bool hasPalette;
    ThemeVariant variant;
    bool premium;
  };
  const Case cases[] = {
      {"Dark Mode", "Fusion", true, ThemeVariant::Dark, false},
      {"Light Mode", "Fusion", true, ThemeVariant::Light, false},
      {"Premium Dark", "Fusion", true, ThemeVariant::Dark, true},
      {"Premium Light", "Fusion", true, ThemeVariant::Light, true},
  };
  for (const Case& c : cases) {
    const auto t = NewThemeNamed(c.name);
    EXPECT_EQ(t->StyleName(), c.style) << c.name;
    EXPECT_EQ(t->Palette().has_value(), c.hasPalette) << c.name;
    EXPECT_EQ(t->CurrentVariant(), c.variant) << c.name;
    EXPECT_EQ(dynamic_cast<const PremiumTheme*>(t.get()) != nullptr, c.premium) << c.name;
  }
  for (const char* name : {"System Default", "dark mode", "DARK MODE", "", "Premium dark", " Dark Mode", "Solarized"}) {
    const auto t = NewThemeNamed(name);
    const auto* d = dynamic_cast<const DefaultTheme*>(t.get());
    ASSERT_NE(d, nullptr) << name;
    EXPECT_EQ(d->mode(), DefaultTheme::Mode::System) << name;
    EXPECT_FALSE(t->Palette().has_value()) << name;
  }
}

TEST_F(ThemeTest, ApplyingInstallsStylePaletteAndRolesAndSystemDefaultRestores) {
  const QPalette system = QApplication::palette();
  ApplyThemeNamed(app(), kThemeDarkMode);
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), DefaultTheme::BuiltinPalette(ThemeVariant::Dark).color(QPalette::Window));
  EXPECT_EQ(CurrentTheme()->CurrentVariant(), ThemeVariant::Dark);

  ApplyThemeNamed(app(), kThemeLightMode);
  EXPECT_EQ(DefaultTheme::VariantOf(QApplication::palette()), ThemeVariant::Light);

  ApplyThemeNamed(app(), kThemePremiumDark);
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), rgba(0x121212, 255));
  EXPECT_EQ(ThemeColor("success"), rgba(0x34C759, 255));
  EXPECT_EQ(ThemeColor("warning"), rgba(0xFF9500, 255));
  EXPECT_EQ(ThemeColor("error"), rgba(0xFF3B30, 255));
  EXPECT_EQ(ThemeColor("systemAction"), rgba(0xAF52FF, 255));
  EXPECT_EQ(ThemeSize("inputRadius"), 10);
  EXPECT_EQ(QIcon::themeName(), "breeze-dark");
  EXPECT_FALSE(ThemeIcon("folder").isNull());

  ApplyThemeNamed(app(), kThemeSystemDefault);
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), system.color(QPalette::Window));
  EXPECT_EQ(QApplication::palette().color(QPalette::Highlight), system.color(QPalette::Highlight));
  EXPECT_NE(ThemeSize("inputRadius"), 10);
  EXPECT_EQ(QIcon::themeName(), "breeze");
  // The application's own role is answered like any unknown name.
  EXPECT_EQ(ThemeColor("systemAction"), ThemeColor("foreground"));
}

TEST_F(ThemeTest, ApplyThemeReadsTheStoredName) {
  keyfern::test::TempDir dir;
  Preferences prefs(QString::fromStdString((dir / "prefs.ini").string()));
  const QColor system = QApplication::palette().color(QPalette::Window);
  prefs.SetString("AppTheme", "Premium Light");
  ApplyTheme(app(), prefs);
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), rgba(0xE1E1E6, 255));
  EXPECT_EQ(ThemeColor("systemAction"), rgba(0x581EB4, 255));
  prefs.Remove("AppTheme");
  ApplyTheme(app(), prefs);
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), system);
  prefs.SetString("AppTheme", "premium light");
  ApplyTheme(app(), prefs);
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), system);
}

// One theme change restyles labels and buttons of every open window without touching them.
TEST_F(ThemeTest, ImportanceFollowsTheThemeInEveryOpenWindow) {
  std::unique_ptr<QWidget> windows[2];
  QLabel* labels[2];
  QPushButton* buttons[2];
  for (int i = 0; i < 2; ++i) {
    windows[i] = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(windows[i].get());
    labels[i] = new QLabel("Danger text");
    buttons[i] = new QPushButton("Go");
    buttons[i]->setMinimumSize(120, 40);
    layout->addWidget(labels[i]);
    layout->addWidget(buttons[i]);
    // A widget's own style sheet keeps the importance colour.
    if (i == 1) labels[i]->setStyleSheet("font-weight: bold;");
    SetImportance(labels[i], Importance::Danger);
    SetImportance(buttons[i], Importance::Success);
    windows[i]->show();
  }
  EXPECT_EQ(GetImportance(labels[0]), Importance::Danger);
  EXPECT_EQ(GetImportance(buttons[1]), Importance::Success);

  struct Step {
    const char* theme;
    QColor error, success;
  };
  for (const Step& s : {Step{kThemePremiumDark, rgba(0xFF3B30, 255), rgba(0x34C759, 255)},
                        Step{kThemePremiumLight, rgba(0xAF241A, 255), rgba(0x248A3D, 255)}}) {
    ApplyThemeNamed(app(), s.theme);
    for (int i = 0; i < 2; ++i) {
      QApplication::processEvents();
      EXPECT_EQ(labels[i]->palette().color(QPalette::WindowText), s.error) << s.theme;
      EXPECT_EQ(pixelAt(buttons[i], QPoint(4, buttons[i]->height() / 2)), s.success) << s.theme;
      EXPECT_EQ(buttons[i]->palette().color(QPalette::ButtonText), rgba(0xFFFFFF, 255)) << s.theme;
    }
  }
  ApplyThemeNamed(app(), kThemeDarkMode);
  const DefaultTheme dark(DefaultTheme::Mode::ForcedDark);
  QApplication::processEvents();
  EXPECT_EQ(labels[1]->palette().color(QPalette::WindowText), dark.Color("error", ThemeVariant::Dark));

  // Back to medium: the label draws in the theme's foreground again.
  SetImportance(labels[0], Importance::Medium);
  QApplication::processEvents();
  EXPECT_EQ(labels[0]->palette().color(QPalette::WindowText), QApplication::palette().color(QPalette::WindowText));
}

}  // namespace
