#pragma once

// Target thumbnails from the sharing side, decoded for the targets panel: PNG or JPEG only, at most
// 1024 x 1024 pixels as the picture's header says (read before decoding), with an allocation limit.

#include <QByteArray>
#include <QImage>

namespace tarvo {

inline constexpr int kThumbnailMaxSide = 1024;
// Qt refuses to allocate more than this many megabytes for one decoded image (a 1024 x 1024 picture needs 4).
// The limit is the process's: nothing else in the app decodes images.
inline constexpr int kThumbnailAllocationLimitMb = 16;

// The picture, or a null image for anything else (another format, too large, broken).
QImage decodeTargetThumbnail(const QByteArray& bytes);

}  // namespace tarvo
