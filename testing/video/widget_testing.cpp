#include "testing/video/widget_testing.hpp"

#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

namespace tarvo::testing {

QWidget* visibleByName(const QWidget* root, const std::string& key) {
  for (auto* w : root->findChildren<QWidget*>(QString::fromStdString(key))) {
    if (w->isVisible()) return w;
  }
  return nullptr;
}

std::vector<std::string> visibleTexts(const QWidget* root) {
  std::vector<std::string> out;
  for (auto* label : root->findChildren<QLabel*>()) {
    if (label->isVisible() && !label->text().isEmpty()) out.push_back(label->text().toStdString());
  }
  for (auto* button : root->findChildren<QPushButton*>()) {
    if (button->isVisible() && !button->text().isEmpty()) out.push_back(button->text().toStdString());
  }
  return out;
}

bool showsText(const QWidget* root, const std::string& text) {
  for (const auto& t : visibleTexts(root)) {
    if (t == text) return true;
  }
  return false;
}

void snapshot(QWidget* widget, const std::string& name) {
  const char* dir = std::getenv("TARVO_SNAPSHOT_DIR");
  if (!dir || !*dir) return;
  settle();
  QDir().mkpath(dir);
  widget->grab().save(QString::fromStdString(std::string(dir) + "/" + name + ".png"));
}

std::string decodeQr(QWidget* widget) {
  settle();
  QTemporaryDir dir;
  const QString path = dir.filePath("qr.png");
  // Scaled up, so that each module is several pixels wide.
  widget->grab().scaled(widget->width() * 3, widget->height() * 3).save(path);
  const std::string command = "zbarimg --raw -q " + path.toStdString() + " 2>/dev/null";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

void settle() {
  for (int i = 0; i < 3; ++i) {
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

void tap(QWidget* widget) { QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center()); }

void pressKey(QWidget* widget, int key) { QTest::keyClick(widget, static_cast<Qt::Key>(key)); }

void typeInto(QWidget* widget, const std::string& text) {
  widget->setFocus();
  QTest::keyClicks(widget, QString::fromStdString(text));
}

}  // namespace tarvo::testing
