#pragma once

// One HTTP exchange on QNetworkAccessManager with the account service's limits, on our timers: the opening
// (connection and TLS included) must end with the request sent within `open`, then the response headers must
// come within `headers`; the body has no time limit but is counted while it streams and cut off past
// `maxBody`. Internal to the account-service client.

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include <QByteArray>
#include <QMetaObject>
#include <QNetworkRequest>
#include <QPointer>

#include "tarvo_video_next/foundation/clock.hpp"
#include "tarvo_video_next/foundation/task.hpp"

class QNetworkAccessManager;
class QNetworkReply;

namespace tarvo {

enum class HttpMethod { get, post, del };

struct ExchangeLimits {
  Duration open;
  Duration headers;
  std::size_t maxBody;
};

struct RawResponse {
  int status = 0;
  std::string contentType;
  std::string body;
};

class Exchange {
 public:
  // Opens the request at once; `live` tracks the replies in flight.
  Exchange(QNetworkAccessManager& nam, const QNetworkRequest& request, HttpMethod method, const QByteArray& body,
           TimerSource& timers, ExchangeLimits limits, std::set<QNetworkReply*>& live);
  // Cancels the timers and aborts a reply still running.
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // The status, content type and body; or TimeoutException, TransportException, or
  // AuthApiException("response_too_large", 502).
  const Completion<RawResponse>& result() const { return done_; }

 private:
  void requestSent();
  void headersArrived();
  void readChunk();
  void finished();
  void fail(std::exception_ptr error);
  void disarm();

  TimerSource& timers_;
  ExchangeLimits limits_;
  std::set<QNetworkReply*>& live_;
  QPointer<QNetworkReply> reply_;
  std::vector<QMetaObject::Connection> connections_;
  TimerId timer_ = 0;
  bool timerArmed_ = false;
  bool sent_ = false;
  bool headers_ = false;
  bool ended_ = false;
  std::string body_;
  Completion<RawResponse> done_;
};

}  // namespace tarvo
