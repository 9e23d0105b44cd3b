#pragma once

// A QR code drawn from a text payload (libqrencode), black modules on white with a quiet zone of four
// modules, scaled to the widget. The payload may be a secret: it is never logged and never shown to the
// accessibility tree, whose name for the widget is its automation key; `clear` forgets it.

#include <string>
#include <vector>

#include <QWidget>

namespace tarvo {

class QrView : public QWidget {
 public:
  // `key` is the object name and the accessible name.
  QrView(const std::string& key, int side, QWidget* parent = nullptr);

  // Encodes `payload`; false (and nothing drawn) when it does not fit in a QR code.
  bool setPayload(const std::string& payload);
  void clear();
  bool hasCode() const { return modules_ > 0; }
  int modules() const { return modules_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int modules_ = 0;
  std::vector<unsigned char> dark_;  // modules_ x modules_, row by row
};

}  // namespace tarvo
