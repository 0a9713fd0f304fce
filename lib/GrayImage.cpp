// SPDX-License-Identifier: GPL-3.0-or-later
#include "GrayImage.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include "ScopeGuard.h"
#include "Security.h"

namespace keyfern {

GrayImage::~GrayImage() { Burn(pixels); }

namespace {

bool isPng(const Bytes& d) { return d.size() >= 8 && std::memcmp(d.data(), "\x89PNG\r\n\x1a\n", 8) == 0; }
bool isJpeg(const Bytes& d) { return d.size() >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF; }

Error checkSize(long long width, long long height) {
  if (width <= 0 || height <= 0) return Error::New("the picture is empty");
  if (width > kMaxImagePixels / height)
    return Error::New("the picture is too large (" + std::to_string(width) + " x " + std::to_string(height) + " pixels)");
  return {};
}

Result<GrayImage> decodePng(const Bytes& data) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  auto cleanup = ScopeExit([&] { png_image_free(&image); });
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size()))
    return Error::New(std::string("damaged PNG picture (") + image.message + ")");
  if (Error e = checkSize(image.width, image.height)) return e;
  // Transparent pixels show the white a QR code is printed on.
  image.format = PNG_FORMAT_GRAY;
  png_color white{255, 255, 255};
  GrayImage out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, &white, out.pixels.data(), 0, nullptr))
    return Error::New(std::string("damaged PNG picture (") + image.message + ")");
  return out;
}

Result<GrayImage> decodeJpeg(const Bytes& data) {
  tjhandle tj = tjInitDecompress();
  if (!tj) return Error::New("cannot start the JPEG decoder");
  auto cleanup = ScopeExit([&] { tjDestroy(tj); });
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(tj, data.data(), static_cast<unsigned long>(data.size()), &width, &height, &subsampling,
                          &colourspace) != 0)
    return Error::New(std::string("damaged JPEG picture (") + tjGetErrorStr2(tj) + ")");
  if (width <= 0 || height <= 0) return Error::New("damaged JPEG picture (it gives no size)");
  if (Error e = checkSize(width, height)) return e;
  GrayImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  if (tjDecompress2(tj, data.data(), static_cast<unsigned long>(data.size()), out.pixels.data(), width, width, height,
                    TJPF_GRAY, TJFLAG_ACCURATEDCT) != 0 &&
      tjGetErrorCode(tj) == TJERR_FATAL)
    return Error::New(std::string("damaged JPEG picture (") + tjGetErrorStr2(tj) + ")");
  return out;
}

}  // namespace

Result<GrayImage> DecodeImage(const Bytes& data) {
  if (isPng(data)) return decodePng(data);
  if (isJpeg(data)) return decodeJpeg(data);
  return Error::New("not a PNG or JPEG picture");
}

Result<GrayImage> ReadImageFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Error::Sys("open", path, errno);
  auto closer = ScopeExit([fd] { ::close(fd); });
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Error::Sys("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error::New(path + ": not a file");
  if (st.st_size > kMaxImageFileSize) return Error::New(path + ": the picture file is larger than 64 MiB");
  Bytes data(static_cast<std::size_t>(st.st_size));
  auto wipe = ScopeExit([&] { Burn(data); });
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::Sys("read", path, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  auto image = DecodeImage(data);
  if (!image) return Error::Wrap(path, image.err);
  return image;
}

}  // namespace keyfern
