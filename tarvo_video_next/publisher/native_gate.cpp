#include "tarvo_video_next/publisher/native_gate.hpp"

#include <map>
#include <optional>
#include <utility>

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QProcess>
#include <QStringList>

#include "common/text.hpp"
#include "tarvo_video_next/foundation/errors.hpp"
#include "tarvo_video_next/foundation/qt_timers.hpp"
#include "tarvo_video_next/publisher/bridge_lines.hpp"

namespace tarvo {

namespace {

Q_LOGGING_CATEGORY(lcGate, "tarvo.native_gate")

bool validPeerId(const std::string& id) {
  if (id.empty() || id.size() > kMaxPeerIdBytes || id.front() == '-') return false;
  for (const char c : id) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

// An envelope identifier that cannot be read as an option.
bool validIdentifier(const std::string& id) { return wire::isIdentifier(id) && id.front() != '-'; }

// A target field as the bridge reads it: text as it is, numbers in their JSON form.
std::string textForm(const Json& target, const char* key) {
  const auto it = target.find(key);
  if (it == target.end()) return "null";
  if (it->is_string()) return it->get<std::string>();
  return dumpJson(*it);
}

void logFault(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    // The text may quote the bridge's output: escaped, it cannot break or forge a log line.
    korvel::common::LogTextStyle style;
    style.quoted = false;
    style.max_bytes = 512;
    qCWarning(lcGate, "native bridge output dropped: %s", korvel::common::log_text(e.what(), style).c_str());
  }
}

}  // namespace

std::string bridgeExecutable() {
  return QCoreApplication::applicationDirPath().toStdString() + "/" + kBridgeProgramName;
}

struct NativeGate::State : std::enable_shared_from_this<NativeGate::State> {
  struct Entry {
    std::uint64_t token = 0;
    Completion<WireEnvelope> reply;
  };
  // One output event, in the order read.
  struct Read {
    bool fault = false;
    std::string text;
  };

  std::unique_ptr<QtTimerSource> ownTimers;
  TimerSource* timers = nullptr;
  std::function<void(std::exception_ptr)> onError;
  // Work the process's signals ask for runs later from the event loop, never inside one of its signals:
  // what it resumes may close or drop the gate, and a QProcess must not go inside its own signal.
  QObject anchor;
  std::unique_ptr<QProcess> process;
  std::map<std::string, Entry> pending;
  std::uint64_t nextToken = 1;
  std::vector<Read> reads;
  BridgeLineReader reader{[this](std::string line) { reads.push_back(Read{false, std::move(line)}); },
                          [this](const std::string& why) { reads.push_back(Read{true, why}); }, kMaxEnvelopeBytes};
  bool inputOpen = true;
  bool outputClosed = false;  // the process closed its output or exited
  bool outputEnded = false;   // ... and that has been handled
  bool exited = false;
  bool closing = false;
  bool pumpQueued = false;
  std::optional<Completion<bool>> exitWait;  // the closer waiting for the exit
  std::int64_t pid = 0;
  std::size_t dropped = 0;

  ~State() { shutDown(); }

  bool inputConnected() const {
    return process && inputOpen && !exited && process->state() == QProcess::Running;
  }

  void post(std::function<void()> fn) { QMetaObject::invokeMethod(&anchor, std::move(fn), Qt::QueuedConnection); }

  void schedulePump() {
    if (std::exchange(pumpQueued, true)) return;
    std::weak_ptr<State> weak = weak_from_this();
    post([weak] {
      if (const auto s = weak.lock()) s->pump();
    });
  }

  void report(std::exception_ptr error) {
    if (onError) {
      onError(std::move(error));
    } else {
      logFault(std::move(error));
    }
  }

  void pump() {
    pumpQueued = false;
    if (process) {
      const QByteArray bytes = process->readAllStandardOutput();
      if (!bytes.isEmpty()) reader.feed(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    }
    const bool ending = outputClosed && !outputEnded;
    if (ending) {
      outputEnded = true;
      reader.finish();
    }
    dispatch();
    if (ending) failPending();
    if (exited && exitWait) {
      auto waiter = *exitWait;
      waiter.set(true);
    }
  }

  // Hands what was read to the waiting requests, in order.
  void dispatch() {
    while (!reads.empty()) {
      auto batch = std::exchange(reads, {});
      for (auto& r : batch) {
        if (r.fault) {
          report(std::make_exception_ptr(FormatException(r.text)));
          continue;
        }
        std::optional<WireEnvelope> envelope;
        try {
          envelope.emplace(WireEnvelope::decode(r.text));
        } catch (const std::exception&) {
          report(std::current_exception());
          continue;
        }
        const auto it = pending.find(envelope->requestId());
        if (it == pending.end()) {
          ++dropped;
          continue;
        }
        auto reply = it->second.reply;
        pending.erase(it);
        reply.set(std::move(*envelope));
      }
    }
  }

  void failPending() {
    auto waiting = std::exchange(pending, {});
    for (auto& [id, entry] : waiting) {
      entry.reply.fail(std::make_exception_ptr(StateError("native gate closed")));
    }
  }

  // Stops listening, and kills and reaps a bridge that still runs. Never called inside a process signal.
  void shutDown() {
    if (process) {
      QObject::disconnect(process.get(), nullptr, nullptr, nullptr);
      if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(static_cast<int>(kGateExitGrace.count()));
      }
      process.reset();
    }
    failPending();
  }
};

NativeGate::NativeGate(std::shared_ptr<State> state) : state_(std::move(state)) {}

NativeGate::~NativeGate() {
  const auto keep = state_;
  keep->shutDown();
}

std::vector<std::string> NativeGate::arguments(const std::string& peerId, const Json& target,
                                               const std::string& sessionId, std::int64_t generation,
                                               std::int64_t routeEpoch) {
  if (!validPeerId(peerId)) throw ArgumentError("Invalid native bridge peer id");
  if (!validIdentifier(sessionId)) throw ArgumentError("Invalid native bridge session id");
  const auto id = target.is_object() ? target.find("id") : target.end();
  if (id == target.end() || !id->is_string() || !validIdentifier(id->get_ref<const std::string&>())) {
    throw ArgumentError("Invalid native bridge target id");
  }
  return {"--native-bridge",
          peerId,
          id->get<std::string>(),
          textForm(target, "width"),
          textForm(target, "height"),
          sessionId,
          std::to_string(generation),
          std::to_string(routeEpoch)};
}

Task<std::unique_ptr<NativeGate>> NativeGate::start(std::string peerId, Json target, std::string sessionId,
                                                    std::int64_t generation, std::int64_t routeEpoch,
                                                    NativeGateEnvironment environment) {
  const auto args = arguments(peerId, target, sessionId, generation, routeEpoch);
  auto state = std::make_shared<State>();
  if (environment.timers == nullptr) {
    state->ownTimers = std::make_unique<QtTimerSource>();
    state->timers = state->ownTimers.get();
  } else {
    state->timers = environment.timers;
  }
  state->onError = std::move(environment.onError);
  const std::string program = environment.executable.empty() ? bridgeExecutable() : environment.executable;

  state->process = std::make_unique<QProcess>();
  QProcess* process = state->process.get();
  QStringList qargs;
  for (const auto& a : args) qargs << QString::fromStdString(a);
  process->setProgram(QString::fromStdString(program));
  process->setArguments(qargs);

  // Connected before the start, so no output is missed; the callbacks hold the state only weakly.
  std::weak_ptr<State> weak = state;
  Completion<void> started;
  QObject::connect(process, &QProcess::started, process, [weak, started] {
    if (const auto s = weak.lock()) s->post([started]() mutable { started.set(); });
  });
  QObject::connect(process, &QProcess::errorOccurred, process, [weak, started, process](QProcess::ProcessError e) {
    const auto s = weak.lock();
    if (!s || e != QProcess::FailedToStart) return;
    auto error = std::make_exception_ptr(
        TransportException("native bridge could not start: " + process->errorString().toStdString()));
    s->post([started, error]() mutable { started.fail(error); });
  });
  QObject::connect(process, &QProcess::readyReadStandardOutput, process, [weak] {
    if (const auto s = weak.lock()) s->schedulePump();
  });
  QObject::connect(process, &QProcess::readyReadStandardError, process, [weak] {
    if (const auto s = weak.lock(); s && s->process) s->process->readAllStandardError();
  });
  QObject::connect(process, &QProcess::readChannelFinished, process, [weak] {
    if (const auto s = weak.lock()) {
      s->outputClosed = true;
      s->schedulePump();
    }
  });
  QObject::connect(process, &QProcess::finished, process, [weak] {
    if (const auto s = weak.lock()) {
      s->exited = true;
      s->inputOpen = false;
      s->outputClosed = true;
      s->schedulePump();
    }
  });

  process->start(QIODevice::ReadWrite);
  co_await started;
  state->pid = process->processId();
  co_return std::unique_ptr<NativeGate>(new NativeGate(std::move(state)));
}

Task<WireEnvelope> NativeGate::request(WireEnvelope envelope) {
  const auto state = state_;
  const std::string id = envelope.requestId();
  if (state->pending.size() > kGatePendingLimit || state->pending.count(id) != 0) {
    throw StateError("control queue full");
  }
  const std::uint64_t token = state->nextToken++;
  Completion<WireEnvelope> reply;
  state->pending.emplace(id, State::Entry{token, reply});
  // In every outcome the entry goes, unless it was already taken (by its reply or the output's end).
  struct Remove {
    State& state;
    const std::string& id;
    std::uint64_t token;
    ~Remove() {
      const auto it = state.pending.find(id);
      if (it != state.pending.end() && it->second.token == token) state.pending.erase(it);
    }
  };
  const Remove remove{*state, id, token};
  if (!state->inputConnected()) throw StateError("stdio is not connected");

  std::string line = envelope.encode();
  line += '\n';
  state->process->write(line.data(), static_cast<qint64>(line.size()));

  auto expire = [reply]() mutable {
    reply.fail(std::make_exception_ptr(TimeoutException("native bridge reply timed out", kGateReplyTimeout)));
  };
  const TimerGuard guard(*state->timers, state->timers->singleShot(kGateReplyTimeout, std::move(expire)));
  WireEnvelope answer = co_await reply;
  co_return answer;
}

namespace {

// Waits until the bridge has exited (true) or `limit` passed (false).
Task<bool> waitExit(std::shared_ptr<NativeGate::State> state, Duration limit) {
  if (state->exited) co_return true;
  Completion<bool> outcome;
  state->exitWait = outcome;
  auto expire = [outcome]() mutable { outcome.set(false); };
  const TimerGuard guard(*state->timers, state->timers->singleShot(limit, std::move(expire)));
  const bool exited = co_await outcome;
  state->exitWait.reset();
  co_return exited;
}

}  // namespace

Task<void> NativeGate::close() {
  const auto state = state_;
  if (state->closing || !state->process) co_return;
  state->closing = true;
  state->inputOpen = false;
  state->process->closeWriteChannel();
  if (!state->exited) {
    state->process->terminate();
    auto grace = waitExit(state, kGateExitGrace);
    if (!co_await std::move(grace)) {
      qCWarning(lcGate, "native bridge %lld ignored SIGTERM; killing it", static_cast<long long>(state->pid));
      if (state->process) state->process->kill();
      auto kill = waitExit(state, kGateExitGrace);
      co_await std::move(kill);
    }
  }
  // The output subscription goes; a bridge that somehow still runs is killed and reaped here.
  state->shutDown();
}

std::size_t NativeGate::pending() const { return state_->pending.size(); }
bool NativeGate::outputEnded() const { return state_->outputEnded; }
bool NativeGate::running() const { return state_->process && !state_->exited; }
std::int64_t NativeGate::processId() const { return state_->pid; }
std::size_t NativeGate::repliesDropped() const { return state_->dropped; }

}  // namespace tarvo
