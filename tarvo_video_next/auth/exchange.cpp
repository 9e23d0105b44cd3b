#include "tarvo_video_next/auth/exchange.hpp"

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include "tarvo_video_next/foundation/errors.hpp"

namespace tarvo {

namespace {

// Errors that mean no usable HTTP answer came (connection, TLS, proxy, a broken stream); the others only
// mirror the HTTP status of an answer that did come.
bool isTransportError(QNetworkReply::NetworkError e) {
  const int code = static_cast<int>(e);
  return (code >= 1 && code <= 199) || e == QNetworkReply::ProtocolFailure || e == QNetworkReply::ProtocolUnknownError;
}

constexpr qint64 kReadChunk = 64 * 1024;

}  // namespace

Exchange::Exchange(QNetworkAccessManager& nam, const QNetworkRequest& request, HttpMethod method,
                   const QByteArray& body, TimerSource& timers, ExchangeLimits limits, std::set<QNetworkReply*>& live)
    : timers_(timers), limits_(limits), live_(live) {
  QNetworkReply* reply = nullptr;
  switch (method) {
    case HttpMethod::get: reply = nam.get(request); break;
    case HttpMethod::post: reply = nam.post(request, body); break;
    case HttpMethod::del: reply = nam.deleteResource(request); break;
  }
  reply_ = reply;
  live_.insert(reply);
  // Qt buffers at most one chunk ahead of us, so an oversized body is cut off within a chunk of the limit.
  reply->setReadBufferSize(kReadChunk);
  connections_.push_back(QObject::connect(reply, &QNetworkReply::requestSent, [this] { requestSent(); }));
  connections_.push_back(QObject::connect(reply, &QNetworkReply::metaDataChanged, [this] { headersArrived(); }));
  connections_.push_back(QObject::connect(reply, &QIODevice::readyRead, [this] { readChunk(); }));
  connections_.push_back(QObject::connect(reply, &QNetworkReply::finished, [this] { finished(); }));
  timerArmed_ = true;
  timer_ = timers_.singleShot(limits_.open, [this] {
    timerArmed_ = false;
    fail(std::make_exception_ptr(TimeoutException("Connecting to the account service timed out", limits_.open)));
  });
}

Exchange::~Exchange() {
  disarm();
  for (const auto& c : connections_) QObject::disconnect(c);
  if (reply_) {
    live_.erase(reply_.data());
    if (!reply_->isFinished()) reply_->abort();
    reply_->deleteLater();
  }
}

void Exchange::disarm() {
  if (timerArmed_) {
    timers_.cancel(timer_);
    timerArmed_ = false;
  }
}

void Exchange::requestSent() {
  if (ended_ || sent_) return;
  sent_ = true;
  disarm();
  if (headers_) return;
  timerArmed_ = true;
  timer_ = timers_.singleShot(limits_.headers, [this] {
    timerArmed_ = false;
    fail(std::make_exception_ptr(TimeoutException("The account service did not answer in time", limits_.headers)));
  });
}

void Exchange::headersArrived() {
  if (ended_ || headers_) return;
  if (!reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) return;
  sent_ = true;
  headers_ = true;
  disarm();
}

void Exchange::readChunk() {
  if (ended_) return;
  headersArrived();
  while (reply_ && reply_->bytesAvailable() > 0) {
    const QByteArray chunk = reply_->read(kReadChunk);
    if (chunk.isEmpty()) break;
    if (body_.size() + static_cast<std::size_t>(chunk.size()) > limits_.maxBody) {
      fail(std::make_exception_ptr(AuthApiException("response_too_large", 502)));
      return;
    }
    body_.append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
  }
}

void Exchange::finished() {
  if (ended_) return;
  readChunk();
  if (ended_) return;
  const auto error = reply_->error();
  const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (isTransportError(error) || !status.isValid()) {
    fail(std::make_exception_ptr(TransportException("Account service unreachable: " + reply_->errorString().toStdString())));
    return;
  }
  ended_ = true;
  disarm();
  RawResponse response;
  response.status = status.toInt();
  response.contentType = reply_->rawHeader("content-type").toStdString();
  response.body = std::move(body_);
  live_.erase(reply_.data());
  done_.set(std::move(response));
}

void Exchange::fail(std::exception_ptr error) {
  if (ended_) return;
  ended_ = true;
  disarm();
  body_.clear();
  if (reply_) {
    for (const auto& c : connections_) QObject::disconnect(c);
    live_.erase(reply_.data());
    if (!reply_->isFinished()) reply_->abort();
  }
  done_.fail(std::move(error));
}

}  // namespace tarvo
