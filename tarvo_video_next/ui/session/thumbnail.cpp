#include "tarvo_video_next/ui/session/thumbnail.hpp"

#include <QBuffer>
#include <QImageReader>

namespace tarvo {

namespace {

const char* thumbnailFormat(const QByteArray& bytes) {
  static const QByteArray pngSignature("\x89PNG\r\n\x1a\n", 8);
  if (bytes.startsWith(pngSignature)) return "png";
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[2]) == 0xFF) {
    return "jpeg";
  }
  return nullptr;
}

}  // namespace

QImage decodeTargetThumbnail(const QByteArray& bytes) {
  const char* format = thumbnailFormat(bytes);
  if (format == nullptr) return {};
  if (QImageReader::allocationLimit() <= 0 || QImageReader::allocationLimit() > kThumbnailAllocationLimitMb) {
    QImageReader::setAllocationLimit(kThumbnailAllocationLimitMb);
  }
  QBuffer buffer;
  buffer.setData(bytes);
  if (!buffer.open(QIODevice::ReadOnly)) return {};
  QImageReader reader(&buffer, format);
  reader.setDecideFormatFromContent(false);
  reader.setAutoTransform(false);
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty() || size.width() > kThumbnailMaxSide || size.height() > kThumbnailMaxSide) {
    return {};
  }
  QImage image;
  if (!reader.read(&image) || image.isNull()) return {};
  if (image.width() > kThumbnailMaxSide || image.height() > kThumbnailMaxSide) return {};
  return image;
}

}  // namespace tarvo
