// A plug-in of the toolkit's "generic" kind that a test loads into the program it starts, through the
// toolkit's own variables (QT_PLUGIN_PATH naming this build's folder, QT_QPA_GENERIC_PLUGINS=tarvowidgetprobe).
// It only reads: on the local socket that TARVO_WIDGET_PROBE names it answers, one JSON line for each request
// line "find <object name>", where the shown widget of that name is on the screen, whether it is enabled, and
// its text; for "texts <object name>", the texts of the labels shown inside that widget, in their order. The
// test acts on the program through the display's input alone. The program knows nothing of it.

#include <QAbstractButton>
#include <QApplication>
#include <QGenericPlugin>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLocalServer>
#include <QLocalSocket>
#include <QWidget>

namespace {

QJsonObject describe(const QString& name) {
  QWidget* found = nullptr;
  for (QWidget* w : QApplication::allWidgets()) {
    if (w->objectName() != name) continue;
    if (found == nullptr || (w->isVisible() && !found->isVisible())) found = w;
  }
  QJsonObject out{{"found", found != nullptr}};
  if (found == nullptr) return out;
  const QPoint at = found->mapToGlobal(QPoint(0, 0));
  out["visible"] = found->isVisible();
  out["enabled"] = found->isEnabled();
  out["x"] = at.x();
  out["y"] = at.y();
  out["width"] = found->width();
  out["height"] = found->height();
  if (auto* button = qobject_cast<QAbstractButton*>(found)) out["text"] = button->text();
  if (auto* label = qobject_cast<QLabel*>(found)) out["text"] = label->text();
  return out;
}

// The texts of the labels shown inside the shown widget `name`.
QJsonObject textsIn(const QString& name) {
  QWidget* found = nullptr;
  for (QWidget* w : QApplication::allWidgets()) {
    if (w->objectName() == name && w->isVisible()) found = w;
  }
  QJsonObject out{{"found", found != nullptr}};
  if (found == nullptr) return out;
  QJsonArray texts;
  for (QLabel* label : found->findChildren<QLabel*>()) {
    if (label->isVisible()) texts.append(label->text());
  }
  out["texts"] = texts;
  return out;
}

class WidgetProbe : public QObject {
 public:
  explicit WidgetProbe(const QString& path) {
    QLocalServer::removeServer(path);
    server_.listen(path);
    connect(&server_, &QLocalServer::newConnection, this, [this] {
      while (QLocalSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::readyRead, socket, [socket] {
          while (socket->canReadLine()) {
            const QString line = QString::fromUtf8(socket->readLine()).trimmed();
            QJsonObject answer{{"found", false}};
            if (line.startsWith("find ")) answer = describe(line.mid(5));
            if (line.startsWith("texts ")) answer = textsIn(line.mid(6));
            socket->write(QJsonDocument(answer).toJson(QJsonDocument::Compact) + "\n");
            socket->flush();
          }
        });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }

 private:
  QLocalServer server_;
};

}  // namespace

class TarvoWidgetProbePlugin : public QGenericPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "widget_probe.json")

 public:
  QObject* create(const QString& key, const QString&) override {
    const QString path = qEnvironmentVariable("TARVO_WIDGET_PROBE");
    if (key.compare("tarvowidgetprobe", Qt::CaseInsensitive) != 0 || path.isEmpty()) return nullptr;
    return new WidgetProbe(path);
  }
};

#include "widget_probe.moc"
