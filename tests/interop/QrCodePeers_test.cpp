// SPDX-License-Identifier: GPL-3.0-or-later
// QR codes with peers: what we make (as modules and as the terminal drawing) is read by
// zbarimg (ZBar), and what qrencode makes (PNG, and JPEG through ImageMagick) is read by us.
// Pictures without a QR code, or with one that holds no seed, are refused with a reason.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "lib/GrayImage.h"
#include "lib/OtpSeed.h"
#include "lib/QrCode.h"

using namespace keyfern;
using namespace keyfern::test;

namespace {

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A binary PGM of a module grid (true = dark), scale pixels a module, with a light margin.
void writePgm(const fs::path& p, const std::vector<std::vector<bool>>& rows, int scale, int margin) {
  const int h = static_cast<int>(rows.size()), w = h ? static_cast<int>(rows[0].size()) : 0;
  const int W = (w + 2 * margin) * scale, H = (h + 2 * margin) * scale;
  std::string img = "P5\n" + std::to_string(W) + " " + std::to_string(H) + "\n255\n";
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const int mx = x / scale - margin, my = y / scale - margin;
      const bool dark = mx >= 0 && my >= 0 && mx < w && my < h && rows[static_cast<std::size_t>(my)][static_cast<std::size_t>(mx)];
      img.push_back(dark ? '\0' : '\xff');
    }
  WriteFile(p, img);
}

std::vector<std::vector<bool>> gridOf(const QrMatrix& qr) {
  std::vector<std::vector<bool>> rows(static_cast<std::size_t>(qr.size), std::vector<bool>(static_cast<std::size_t>(qr.size)));
  for (int y = 0; y < qr.size; ++y)
    for (int x = 0; x < qr.size; ++x) rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = qr.Dark(x, y);
  return rows;
}

// The terminal drawing read back into modules: each character is two rows.
std::vector<std::vector<bool>> gridOfDrawing(const std::string& text) {
  std::vector<std::vector<bool>> rows;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::string line = text.substr(start, nl - start);
    start = nl == std::string::npos ? text.size() : nl + 1;
    std::vector<bool> top, bottom;
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        top.push_back(false), bottom.push_back(false), ++i;
        continue;
      }
      const std::string ch = line.substr(i, 3);
      EXPECT_TRUE(ch == "\u2580" || ch == "\u2584" || ch == "\u2588") << "unexpected character in the drawing";
      top.push_back(ch != "\u2584");
      bottom.push_back(ch != "\u2580");
      i += 3;
    }
    rows.push_back(top);
    rows.push_back(bottom);
  }
  return rows;
}

std::string zbarimg(const fs::path& p) {
  std::string out;
  const int rc = Run("zbarimg --nodbus --raw -q " + quote(p.string()) + " 2>&1", &out);
  EXPECT_EQ(rc, 0) << out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

const std::string kUris[] = {
    "otpauth://totp/Example:alice@google.com?secret=JBSWY3DPEHPK3PXP&issuer=Example&algorithm=SHA1&digits=6&period=30",
    // A 64-byte SHA-512 seed: a larger code.
    "otpauth://totp/Big%20Bank:alice?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3"
    "TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=Big%20Bank&algorithm=SHA512&digits=8&period=60",
    "otpauth://hotp/x?secret=MZXW6&algorithm=SHA1&digits=6&counter=0",
};

TEST(QrCodePeers, ZbarReadsOurCodesAndOurTerminalDrawing) {
  ASSERT_TRUE(HaveTool("zbarimg")) << "peer tool missing: zbarimg (Debian package zbar-tools)";
  TempDir dir;
  for (const std::string& uri : kUris) {
    SCOPED_TRACE(uri);
    auto qr = EncodeQrCode(uri);
    ASSERT_TRUE(qr.ok()) << qr.err.Message();
    writePgm(dir / "ours.pgm", gridOf(*qr), 4, kQrQuietZone);
    EXPECT_EQ(zbarimg(dir / "ours.pgm"), uri);

    // The half-block drawing keeps every module and the quiet zone.
    const std::string drawing = RenderQrHalfBlocks(*qr);
    auto grid = gridOfDrawing(drawing);
    const std::size_t side = static_cast<std::size_t>(qr->size + 2 * kQrQuietZone);
    ASSERT_GE(grid.size(), side);
    grid.resize(side);  // an odd side leaves a half line below
    for (const auto& row : grid) ASSERT_EQ(row.size(), side);
    writePgm(dir / "drawing.pgm", grid, 4, 0);
    EXPECT_EQ(zbarimg(dir / "drawing.pgm"), uri);

    // With colours for terminals, every line says black on white and resets.
    const std::string coloured = RenderQrHalfBlocks(*qr, kQrQuietZone, true);
    EXPECT_EQ(coloured.rfind("\x1b[30;107m", 0), 0u);
    EXPECT_NE(coloured.find("\x1b[0m\n"), std::string::npos);
  }
  EXPECT_FALSE(EncodeQrCode(std::string(8000, 'x')).ok());  // beyond the largest code
}

TEST(QrCodePeers, WeReadQrencodePicturesInPngAndJpeg) {
  ASSERT_TRUE(HaveTool("qrencode")) << "peer tool missing: qrencode";
  ASSERT_TRUE(HaveTool("convert")) << "peer tool missing: convert (Debian package imagemagick)";
  TempDir dir;
  struct Variant {
    std::string options, file;
  } variants[] = {
      {"-s 3 -l L", "code.png"},
      {"-s 8 -l H -m 10", "code.png"},
      {"-s 4 --foreground=FFFFFF --background=000000", "code.png"},  // light on dark
      {"-s 5 -l M", "code.jpg"},
  };
  for (const std::string& uri : kUris) {
    for (const Variant& v : variants) {
      SCOPED_TRACE(uri + " " + v.options + " " + v.file);
      ASSERT_EQ(test::Run("qrencode " + v.options + " -o " + quote((dir / "q.png").string()) + " " + quote(uri)), 0);
      if (v.file == "code.jpg") {
        // Rotated a quarter turn and saved with loss.
        ASSERT_EQ(test::Run("convert " + quote((dir / "q.png").string()) + " -rotate 90 -quality 70 " +
                      quote((dir / v.file).string())),
                  0);
      } else {
        fs::rename(dir / "q.png", dir / v.file);
      }
      auto picture = ReadImageFile((dir / v.file).string());
      ASSERT_TRUE(picture.ok()) << picture.err.Message();
      auto text = DecodeQrCode(*picture);
      ASSERT_TRUE(text.ok()) << text.err.Message();
      EXPECT_EQ(*text, uri);
      EXPECT_TRUE(OtpSeedFromQrText(*text).ok());
    }
  }
}

TEST(QrCodePeers, PicturesWithoutASeedAreRefusedWithTheReason) {
  ASSERT_TRUE(HaveTool("qrencode")) << "peer tool missing: qrencode";
  ASSERT_TRUE(HaveTool("convert")) << "peer tool missing: convert (Debian package imagemagick)";
  TempDir dir;
  const std::string blank = (dir / "blank.png").string();
  ASSERT_EQ(test::Run("convert -size 120x80 xc:white " + quote(blank)), 0);
  auto picture = ReadImageFile(blank);
  ASSERT_TRUE(picture.ok()) << picture.err.Message();
  EXPECT_EQ(DecodeQrCode(*picture).err.Message(), "no QR code found in the picture");

  const std::string hello = (dir / "hello.png").string();
  ASSERT_EQ(test::Run("qrencode -o " + quote(hello) + " 'https://example.com/hello'"), 0);
  auto text = DecodeQrCode(*ReadImageFile(hello));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(OtpSeedFromQrText(*text).err.Message(), "the QR code holds no otpauth:// URI");

  // Damaged, foreign and missing files: an error, never a crash.
  const std::string whole = ReadText(hello);
  WriteFile(dir / "cut.png", whole.substr(0, whole.size() / 2));
  WriteFile(dir / "notes.txt", "not a picture\n");
  ASSERT_EQ(test::Run("convert " + quote(hello) + " " + quote((dir / "whole.jpg").string())), 0);
  const std::string jpeg = ReadText(dir / "whole.jpg");
  WriteFile(dir / "cut.jpg", jpeg.substr(0, 40));
  const std::pair<std::string, std::string> bad[] = {
      {"cut.png", "damaged PNG picture"},
      {"cut.jpg", "damaged JPEG picture"},
      {"notes.txt", "not a PNG or JPEG picture"},
      {"missing.png", "no such file or directory"},
  };
  for (const auto& [name, message] : bad) {
    auto r = ReadImageFile((dir / name).string());
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_NE(r.err.Message().find(message), std::string::npos) << name << ": " << r.err.Message();
    EXPECT_NE(r.err.Message().find(name), std::string::npos) << r.err.Message();
  }
  GrayImage empty;
  EXPECT_FALSE(DecodeQrCode(empty).ok());
}

}  // namespace
