#include "testing/video/synthetic_frames.hpp"

#include <QPainter>

namespace tarvo::testing {

QImage testPatternFrame(int width, int height, int frame) {
  QImage image(width, height, QImage::Format_RGB32);
  QPainter p(&image);
  static const QColor bars[] = {QColor(192, 192, 192), QColor(192, 192, 0), QColor(0, 192, 192), QColor(0, 192, 0),
                                QColor(192, 0, 192),   QColor(192, 0, 0),   QColor(0, 0, 192)};
  const int n = static_cast<int>(std::size(bars));
  for (int i = 0; i < n; ++i) {
    p.fillRect(QRect(i * width / n, 0, (i + 1) * width / n - i * width / n, height * 2 / 3), bars[i]);
  }
  p.fillRect(QRect(0, height * 2 / 3, width, height - height * 2 / 3), QColor(24, 26, 32));
  p.setPen(QColor(255, 255, 255, 60));
  for (int x = 0; x < width; x += std::max(1, width / 16)) p.drawLine(x, 0, x, height);
  for (int y = 0; y < height; y += std::max(1, height / 9)) p.drawLine(0, y, width, y);
  p.setPen(Qt::white);
  QFont font;
  font.setPixelSize(std::max(8, height / 12));
  p.setFont(font);
  p.drawText(QRect(0, height * 2 / 3, width, height / 3), Qt::AlignCenter,
             QStringLiteral("%1 x %2  #%3").arg(width).arg(height).arg(frame));
  return image;
}

void SyntheticFrameSource::push() { push(testPatternFrame(width_, height_, ++next_)); }

void SyntheticFrameSource::push(QImage image) {
  waiting_ = std::move(image);
  if (ready_) ready_();
}

QImage SyntheticFrameSource::takeFrame() {
  if (waiting_.isNull()) return {};
  ++taken_;
  return std::exchange(waiting_, QImage());
}

}  // namespace tarvo::testing
