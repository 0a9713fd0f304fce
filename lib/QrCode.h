// SPDX-License-Identifier: GPL-3.0-or-later
// QR codes with ZXing-C++: reading one from a grey picture, making one from text, and
// drawing one in a terminal. The text of a QR code for a seed is a secret: the module
// matrix is wiped when it goes (what ZXing keeps inside is beyond reach).
#pragma once

#include <string>
#include <string_view>

#include "Bytes.h"
#include "Error.h"
#include "GrayImage.h"

namespace keyfern {

// The modules of a QR code, without the quiet zone around it.
struct QrMatrix {
  int size = 0;   // modules per side
  Bytes modules;  // size * size, row by row: 1 dark, 0 light

  bool Dark(int x, int y) const {
    return x >= 0 && y >= 0 && x < size && y < size &&
           modules[static_cast<std::size_t>(y) * static_cast<std::size_t>(size) + static_cast<std::size_t>(x)] != 0;
  }
  QrMatrix() = default;
  QrMatrix(const QrMatrix&) = default;
  QrMatrix(QrMatrix&&) noexcept = default;
  QrMatrix& operator=(const QrMatrix&) = default;
  QrMatrix& operator=(QrMatrix&&) noexcept = default;
  ~QrMatrix();
};

// The text of the first QR code in the picture (dark on light, or light on dark, at any
// of the four right-angle turns). Fails with "no QR code found in the picture".
Result<std::string> DecodeQrCode(const GrayImage& image);

// A QR code for the text, with error correction level M, in byte mode. Fails when the
// text is too long for any QR code.
Result<QrMatrix> EncodeQrCode(std::string_view text);

// The quiet zone the standard asks for around a code, in modules.
inline constexpr int kQrQuietZone = 4;

// The code drawn with Unicode half blocks, two rows of modules to a line of text, with a
// light quiet zone of quietZone modules. Blocks are the dark modules. With ansiColours
// every line sets black on white first and resets at its end, so the code reads the same
// on a terminal with a dark background as on one with a light background; without, the
// text suits a light background (or a file). The caller wipes it when done.
std::string RenderQrHalfBlocks(const QrMatrix& qr, int quietZone = kQrQuietZone, bool ansiColours = false);

}  // namespace keyfern
