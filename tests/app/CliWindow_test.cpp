// SPDX-License-Identifier: GPL-3.0-or-later
// keyfern-cli and the window work on the same vault: a secret written by the program opens
// in the window, a secret the window saved shows in the program, and the program's init
// writes the settings file the window reads.
#include "Application.h"
#include "ShellTestSupport.h"

using namespace keyfern::test;

namespace {

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct CliWindow : ShellWorld {
  std::string cli(const std::string& args, const std::string& input = "") {
    WriteFile(dir / "stdin", input);
    std::string out;
    const std::string cmd = (BinaryDir() / "keyfern-cli").string() + " --vault " + quote(vault.string()) +
                            " --identity " + quote(plainIdentity.string()) + " --gnupg " + quote(rings.string()) + " " +
                            args + " < " + quote((dir / "stdin").string());
    EXPECT_EQ(keyfern::test::Run(cmd, &out), 0) << cmd;
    return out;
  }
};

TEST_F(CliWindow, SecretWrittenByTheProgramOpensInTheWindow) {
  makeVault();
  cli("insert --multiline notes/cli-made", "made in a terminal\nsecond line\n");
  startWithVault();
  open(vault / "notes" / "cli-made.pq");
  EXPECT_EQ(text(), "made in a terminal\nsecond line\n");
  EXPECT_EQ(status(), "Post-Quantum Hybrid (ML-KEM)");
  EXPECT_EQ(ticked(), std::vector<std::string>{myRecipient});
  EXPECT_EQ(errorLine(), "");
}

TEST_F(CliWindow, SecretSavedInTheWindowShowsInTheProgram) {
  makeVault();
  startWithVault();
  open(agePath);
  editor().uiText->setPlainText("changed in the window");
  QTest::mouseClick(editor().uiSaveButton, Qt::LeftButton);
  ASSERT_TRUE(AnswerDialog(QMessageBox::Ok));
  settle();
  EXPECT_EQ(cli("show notes/mail"), "changed in the window");
  EXPECT_EQ(cli("show legacy"), gpgText);
}

TEST_F(CliWindow, InitWritesTheSettingsTheWindowReads) {
  keyfern::app::SetApplicationMetadata();
  const fs::path id = dir / "new-id" / "key.txt";
  WriteFile(dir / "pass", "a passphrase\n");
  std::string out;
  ASSERT_EQ(keyfern::test::Run((BinaryDir() / "keyfern-cli").string() + " --vault " + quote((dir / "fresh").string()) +
                    " --passphrase-fd 3 init " + quote(id.string()) + " 3< " + quote((dir / "pass").string()),
                &out),
            0);
  keyfern::ui::Preferences& shared = keyfern::ui::Preferences::Shared();
  EXPECT_EQ(shared.String("AgeIdentityPath").toStdString(), id.string());
  EXPECT_EQ(shared.String("LastDirectoryLoaded").toStdString(), (dir / "fresh").string());
  EXPECT_EQ(shared.String("EncryptionMode").toStdString(), "age");
  auto ap = keyfern::NewAgeProvider(id.string(), "a passphrase");
  ASSERT_TRUE(ap.ok()) << ap.err.Message();
  EXPECT_EQ(out, (*ap)->GetRecipients().front() + "\n");
}

}  // namespace
