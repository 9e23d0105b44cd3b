#include "tarvo_video_next/ui/qr_view.hpp"

#include <qrencode.h>

#include <QPainter>

namespace tarvo {

namespace {
constexpr int kQrQuietModules = 4;
}

QrView::QrView(const std::string& key, int side, QWidget* parent) : QWidget(parent) {
  setObjectName(QString::fromStdString(key));
  setAccessibleName(QString::fromStdString(key));
  setFixedSize(side, side);
}

bool QrView::setPayload(const std::string& payload) {
  clear();
  QRcode* code = QRcode_encodeData(static_cast<int>(payload.size()), reinterpret_cast<const unsigned char*>(payload.data()),
                                   0, QR_ECLEVEL_M);
  if (!code) return false;
  modules_ = code->width;
  dark_.resize(static_cast<std::size_t>(modules_) * static_cast<std::size_t>(modules_));
  for (std::size_t i = 0; i < dark_.size(); ++i) dark_[i] = code->data[i] & 1;
  QRcode_free(code);
  update();
  return true;
}

void QrView::clear() {
  std::fill(dark_.begin(), dark_.end(), 0);
  dark_.clear();
  dark_.shrink_to_fit();
  modules_ = 0;
  update();
}

void QrView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::white);
  if (modules_ == 0) return;
  const int total = modules_ + 2 * kQrQuietModules;
  const int unit = std::max(1, std::min(width(), height()) / total);
  const int x0 = (width() - unit * total) / 2 + unit * kQrQuietModules;
  const int y0 = (height() - unit * total) / 2 + unit * kQrQuietModules;
  for (int y = 0; y < modules_; ++y) {
    for (int x = 0; x < modules_; ++x) {
      if (dark_[static_cast<std::size_t>(y * modules_ + x)]) painter.fillRect(x0 + x * unit, y0 + y * unit, unit, unit, Qt::black);
    }
  }
}

}  // namespace tarvo
