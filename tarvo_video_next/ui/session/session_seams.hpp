#pragma once

// What the session screen needs of the platform around it: the window's metrics, the system UI, and the
// local clipboard. The desktop has no display features, no soft keyboard and no system bars to hide.

#include <optional>
#include <string>
#include <vector>

#include <QRectF>
#include <QSizeF>

namespace tarvo {

struct EdgeInsets {
  double left = 0, top = 0, right = 0, bottom = 0;
};

enum class DisplayFeatureType { unknown, fold, hinge, cutout };

struct DisplayFeature {
  DisplayFeatureType type = DisplayFeatureType::unknown;
  QRectF bounds;  // in window coordinates
};

struct WindowMetrics {
  QSizeF size;
  EdgeInsets padding;         // the system's safe-area insets
  double keyboardInset = 0;   // the soft keyboard's bottom inset
  std::vector<DisplayFeature> displayFeatures;
};

class SystemUi {
 public:
  virtual ~SystemUi() = default;
  virtual void allowAllOrientations() = 0;
  // System bars hidden; they come back for a while after an edge swipe.
  virtual void enterStickyImmersive() = 0;
  // System bars shown, content drawn behind them.
  virtual void enterEdgeToEdge() = 0;
  virtual void showSoftKeyboard() = 0;
};

class DesktopSystemUi : public SystemUi {
 public:
  void allowAllOrientations() override {}
  void enterStickyImmersive() override {}
  void enterEdgeToEdge() override {}
  void showSoftKeyboard() override {}
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Nothing when the clipboard holds no text.
  virtual std::optional<std::string> text() = 0;
  virtual void setText(const std::string& text) = 0;
};

}  // namespace tarvo
