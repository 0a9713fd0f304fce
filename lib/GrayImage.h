// SPDX-License-Identifier: GPL-3.0-or-later
// An 8-bit grey picture, what the QR code reader looks at, and reading one from a PNG or
// JPEG file (libpng, libjpeg-turbo). A picture of a QR code may show a seed, so the pixels
// are wiped when the picture goes.
#pragma once

#include <string>

#include "Bytes.h"
#include "Error.h"

namespace keyfern {

struct GrayImage {
  int width = 0;
  int height = 0;
  Bytes pixels;  // width * height bytes, row by row, 0 black to 255 white

  GrayImage() = default;
  GrayImage(const GrayImage&) = default;
  GrayImage(GrayImage&&) noexcept = default;
  GrayImage& operator=(const GrayImage&) = default;
  GrayImage& operator=(GrayImage&&) noexcept = default;
  ~GrayImage();
};

// The largest picture decoded, in pixels (a bound on memory for pictures from outside).
inline constexpr long long kMaxImagePixels = 64LL * 1024 * 1024;
// The largest image file read.
inline constexpr long long kMaxImageFileSize = 64LL * 1024 * 1024;

// A PNG or JPEG picture, told apart by its first bytes, in grey.
Result<GrayImage> DecodeImage(const Bytes& data);
// The same from a file; the error names the file.
Result<GrayImage> ReadImageFile(const std::string& path);

}  // namespace keyfern
