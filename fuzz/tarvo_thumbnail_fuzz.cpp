// Target thumbnails from the sharing side: any bytes decode to nothing or to a PNG or JPEG picture of at most
// 1024 x 1024 pixels.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QCoreApplication>
#include <QImage>

#include "tarvo_video_next/ui/session/thumbnail.hpp"

// The image readers of other formats than PNG come as plugins, which an application object finds.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static QCoreApplication app(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const QImage image = tarvo::decodeTargetThumbnail(bytes);
  if (image.isNull()) return 0;
  if (image.width() > tarvo::kThumbnailMaxSide || image.height() > tarvo::kThumbnailMaxSide) std::abort();
  if (!bytes.startsWith("\x89PNG") && !bytes.startsWith("\xff\xd8\xff")) std::abort();
  return 0;
}
