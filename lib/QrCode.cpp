// SPDX-License-Identifier: GPL-3.0-or-later
#include "QrCode.h"

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <ZXing/ReadBarcode.h>

#include "ScopeGuard.h"
#include "Security.h"

namespace keyfern {

QrMatrix::~QrMatrix() { Burn(modules); }

namespace {

// ZXing reports failures by exceptions; none may leave this file.
Result<std::string> read(const GrayImage& image) {
  try {
    const ZXing::ImageView view(image.pixels.data(), image.width, image.height, ZXing::ImageFormat::Lum);
    const auto hints = ZXing::DecodeHints()
                           .setFormats(ZXing::BarcodeFormat::QRCode)
                           .setTryHarder(true)
                           .setTryRotate(true)
                           .setTryDownscale(true);
    const ZXing::Result result = ZXing::ReadBarcode(view, hints);
    if (!result.isValid()) return Error::New("no QR code found in the picture");
    const ZXing::ByteArray& bytes = result.bytes();
    return std::string(bytes.begin(), bytes.end());
  } catch (const std::exception& e) {
    return Error::New(std::string("reading the QR code failed: ") + e.what());
  } catch (...) {
    return Error::New("reading the QR code failed");
  }
}

}  // namespace

Result<std::string> DecodeQrCode(const GrayImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height))
    return Error::New("no QR code found in the picture (it is empty)");
  auto text = read(image);
  if (text) return text;
  // A code shown light on dark (a screenshot of a dark terminal, say).
  GrayImage inverted = image;
  for (auto& p : inverted.pixels) p = static_cast<std::uint8_t>(255 - p);
  auto again = read(inverted);
  if (again) return again;
  return text;
}

Result<QrMatrix> EncodeQrCode(std::string_view text) {
  std::string copy(text);
  auto wipe = ScopeExit([&] { BurnString(copy); });
  try {
    // Level M (ZXing numbers the levels 0 to 8 in pairs).
    const ZXing::BitMatrix bits = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode)
                                      .setEccLevel(4)
                                      .setMargin(0)
                                      .encode(copy, 0, 0);
    if (bits.width() != bits.height() || bits.width() <= 0) return Error::New("making the QR code failed");
    QrMatrix qr;
    qr.size = bits.width();
    qr.modules.resize(static_cast<std::size_t>(qr.size) * static_cast<std::size_t>(qr.size));
    for (int y = 0; y < qr.size; ++y)
      for (int x = 0; x < qr.size; ++x)
        qr.modules[static_cast<std::size_t>(y) * static_cast<std::size_t>(qr.size) + static_cast<std::size_t>(x)] =
            bits.get(x, y) ? 1 : 0;
    return qr;
  } catch (const std::exception& e) {
    return Error::New(std::string("the text does not fit in a QR code (") + e.what() + ")");
  } catch (...) {
    return Error::New("the text does not fit in a QR code");
  }
}

std::string RenderQrHalfBlocks(const QrMatrix& qr, int quietZone, bool ansiColours) {
  static constexpr std::string_view kUpper = "\u2580", kLower = "\u2584", kFull = "\u2588", kNone = " ";
  static constexpr std::string_view kColours = "\x1b[30;107m", kReset = "\x1b[0m";
  if (quietZone < 0) quietZone = 0;
  const int side = qr.size + 2 * quietZone;
  const int lines = (side + 1) / 2;
  std::string out;
  out.reserve(static_cast<std::size_t>(lines) * (static_cast<std::size_t>(side) * 3 + 16));
  for (int line = 0; line < lines; ++line) {
    if (ansiColours) out += kColours;
    const int top = 2 * line - quietZone, bottom = top + 1;
    for (int col = 0; col < side; ++col) {
      const int x = col - quietZone;
      const bool up = qr.Dark(x, top), down = 2 * line + 1 < side && qr.Dark(x, bottom);
      out += up ? (down ? kFull : kUpper) : (down ? kLower : kNone);
    }
    if (ansiColours) out += kReset;
    out += '\n';
  }
  return out;
}

}  // namespace keyfern
