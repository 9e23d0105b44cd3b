#include "tarvo_video_next/rtc/qt_websocket_channel.hpp"

#include <deque>
#include <vector>

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/foundation/qt_timers.hpp"
#include "tarvo_video_next/foundation/tls_authorities.hpp"

namespace tarvo {

namespace {

// A text of more UTF-8 bytes than this has more UTF-16 units than a frame may hold (at most 3 bytes a unit).
constexpr quint64 kMaxMessageBytes = kMaxSignalFrameUnits * 3;

class QtWebSocketChannel final : public WebSocketChannel {
 public:
  QtWebSocketChannel(const QUrl& url, const std::string& trustedCaPem) : socket_(new QWebSocket()) {
    socket_->setMaxAllowedIncomingMessageSize(kMaxMessageBytes);
    if (!trustedCaPem.empty()) {
      QSslConfiguration config = QSslConfiguration::defaultConfiguration();
      config.setCaCertificates(QSslCertificate::fromData(QByteArray::fromStdString(trustedCaPem), QSsl::Pem));
      socket_->setSslConfiguration(config);
    } else if (const auto extra = environmentAuthorities(); !extra.pem.empty()) {
      QSslConfiguration config = QSslConfiguration::defaultConfiguration();
      config.addCaCertificates(QSslCertificate::fromData(QByteArray::fromStdString(extra.pem), QSsl::Pem));
      socket_->setSslConfiguration(config);
    }
    QWebSocket* s = socket_;
    QObject::connect(s, &QWebSocket::connected, s, [this] { settleReady(nullptr); });
    QObject::connect(s, &QWebSocket::textMessageReceived, s, [this](const QString& message) {
      SignalFrame frame;
      frame.text = message.toStdString();
      frame.utf16Units = static_cast<std::size_t>(message.size());
      arrive(std::move(frame));
    });
    QObject::connect(s, &QWebSocket::binaryMessageReceived, s,
                     [this](const QByteArray& bytes) { arrive(SignalFrame::fromBinary(static_cast<std::size_t>(bytes.size()))); });
    QObject::connect(s, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), s,
                     [this](QAbstractSocket::SocketError) { failed(socket_->errorString().toStdString()); });
    QObject::connect(s, &QWebSocket::sslErrors, s, [this](const QList<QSslError>& errors) {
      if (!errors.isEmpty()) error_ = "TLS: " + errors.front().errorString().toStdString();
    });
    QObject::connect(s, &QWebSocket::disconnected, s, [this] { disconnected(); });
    socket_->open(url);
  }

  ~QtWebSocketChannel() override {
    *alive_ = false;
    // The socket may be the one whose signal is being handled right now: it goes later, silenced.
    QObject::disconnect(socket_, nullptr, nullptr, nullptr);
    socket_->abort();
    socket_->deleteLater();
  }

  void onReady(std::function<void(std::exception_ptr)> ready) override {
    ready_ = std::move(ready);
    if (readyOutcome_) deliverLater();
  }

  void listen(std::function<void(SignalFrame)> frame, std::function<void(std::exception_ptr)> end) override {
    frame_ = std::move(frame);
    end_ = std::move(end);
    listening_ = Listening::yes;
    if (!pending_.empty() || endOutcome_) deliverLater();
  }

  void unlisten() override {
    listening_ = Listening::stopped;
    frame_ = nullptr;
    end_ = nullptr;
    pending_.clear();
  }

  void sendText(const std::string& text) override {
    if (socket_->state() == QAbstractSocket::ConnectedState) socket_->sendTextMessage(QString::fromStdString(text));
  }

  void close(std::function<void()> closed) override {
    if (gone_ || socket_->state() == QAbstractSocket::UnconnectedState) {
      closed();
      return;
    }
    closing_.push_back(std::move(closed));
    if (closeStarted_) return;
    closeStarted_ = true;
    if (socket_->state() == QAbstractSocket::ConnectedState) {
      socket_->close(QWebSocketProtocol::CloseCodeNormal);
    } else {
      socket_->abort();
    }
  }

 private:
  enum class Listening { notYet, yes, stopped };
  struct Outcome {
    std::exception_ptr error;
  };

  // Every callback below may end up destroying this channel (its owner lets go of it); nothing is touched
  // after a callback returns unless `alive` says so.
  void settleReady(std::exception_ptr error) {
    if (readyOutcome_) return;
    readyOutcome_ = Outcome{std::move(error)};
    if (ready_) std::exchange(ready_, nullptr)(readyOutcome_->error);
  }

  void arrive(SignalFrame frame) {
    if (listening_ == Listening::stopped) return;
    if (listening_ == Listening::yes && pending_.empty()) {
      frame_(std::move(frame));
      return;
    }
    pending_.push_back(std::move(frame));
  }

  void failed(const std::string& what) {
    if (error_.empty()) error_ = what;
    if (!readyOutcome_) settleReady(std::make_exception_ptr(TransportException("Signal connection: " + error_)));
  }

  void disconnected() {
    gone_ = true;
    auto closing = std::exchange(closing_, {});
    const auto alive = alive_;
    const auto error = error_.empty() ? std::exception_ptr{}
                                      : std::make_exception_ptr(TransportException("Signal connection: " + error_));
    if (!readyOutcome_) {
      settleReady(error ? error : std::make_exception_ptr(TransportException("Signal connection closed")));
    } else if (!endOutcome_) {
      endOutcome_ = Outcome{error};
      if (listening_ == Listening::yes && pending_.empty() && end_) std::exchange(end_, nullptr)(error);
    }
    for (auto& closed : closing) closed();
  }

  // Hands over what came before a listener was set, from the event loop.
  void deliverLater() {
    std::weak_ptr<bool> alive = alive_;
    QTimer::singleShot(0, socket_, [this, alive] {
      if (const auto a = alive.lock(); a && *a) flush();
    });
  }

  void flush() {
    const auto alive = alive_;
    if (ready_ && readyOutcome_) std::exchange(ready_, nullptr)(readyOutcome_->error);
    while (*alive && listening_ == Listening::yes && !pending_.empty()) {
      SignalFrame frame = std::move(pending_.front());
      pending_.pop_front();
      frame_(std::move(frame));
    }
    if (*alive && listening_ == Listening::yes && endOutcome_ && end_) std::exchange(end_, nullptr)(endOutcome_->error);
  }

  QWebSocket* socket_;
  std::function<void(std::exception_ptr)> ready_;
  std::optional<Outcome> readyOutcome_;
  std::function<void(SignalFrame)> frame_;
  std::function<void(std::exception_ptr)> end_;
  std::optional<Outcome> endOutcome_;
  std::deque<SignalFrame> pending_;
  std::vector<std::function<void()>> closing_;
  std::string error_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Listening listening_ = Listening::notYet;
  bool closeStarted_ = false;
  bool gone_ = false;
};

}  // namespace

std::unique_ptr<WebSocketChannel> connectWebSocket(const std::string& uri, const std::string& trustedCaPem) {
  const QUrl url(QString::fromStdString(uri), QUrl::StrictMode);
  if (!url.isValid() || (url.scheme() != QLatin1String("wss") && url.scheme() != QLatin1String("ws"))) {
    throw FormatException("Invalid WebSocket address");
  }
  return std::make_unique<QtWebSocketChannel>(url, trustedCaPem);
}

SignalEnvironment systemSignalEnvironment() {
  static const SystemClock clock;
  static QtTimerSource timers;
  SignalEnvironment env;
  env.clock = &clock;
  env.timers = &timers;
  env.connect = [](const std::string& uri) { return connectWebSocket(uri); };
  return env;
}

}  // namespace tarvo
