#include "tarvo_video_next/platform/linux/x11_desktop_channel.hpp"

#include <QClipboard>
#include <QGuiApplication>

#include <utility>

#include "tarvo_video_next/platform/linux/x11_ops.hpp"
#include "tarvo_video_next/platform/linux/x11_worker.hpp"

namespace tarvo {

namespace {

QClipboard& clipboard() {
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
    throw DesktopChannelError("clipboard_unavailable", "no GUI application holds a clipboard");
  }
  return *QGuiApplication::clipboard();
}

}  // namespace

X11DesktopChannel::X11DesktopChannel(std::shared_ptr<x11::X11Worker> worker) : worker_(std::move(worker)) {}

Task<std::optional<Json>> X11DesktopChannel::permissions() {
  Json granted = Json::object();
  granted["screen"] = true;
  granted["input"] = worker_->canInject();
  co_return granted;
}

Task<void> X11DesktopChannel::requestPermissions() { co_return; }

Task<void> X11DesktopChannel::status(std::string recordJson) {
  ++statusCount_;
  statusRecords_.push_back(std::move(recordJson));
  while (statusRecords_.size() > kKeptStatusRecords) statusRecords_.pop_front();
  co_return;
}

Task<Json> X11DesktopChannel::defaultTarget() {
  std::function<Json(x11::X11Link&)> job = [](x11::X11Link& link) { return x11::rootTarget(link); };
  auto asking = x11::onX(worker_, std::move(job));
  Json target = co_await std::move(asking);
  co_return target;
}

Task<Json> X11DesktopChannel::target(Json selection) {
  std::function<Json(x11::X11Link&)> job = [selection = std::move(selection)](x11::X11Link& link) {
    return x11::selectTarget(link, selection);
  };
  auto asking = x11::onX(worker_, std::move(job));
  Json target = co_await std::move(asking);
  co_return target;
}

Task<void> X11DesktopChannel::releaseAll() {
  std::function<bool(x11::X11Link&)> job = [](x11::X11Link& link) {
    x11::releaseAll(link);
    return true;
  };
  auto releasing = x11::onX(worker_, std::move(job));
  co_await std::move(releasing);
}

Task<void> X11DesktopChannel::input(Json action) {
  std::function<bool(x11::X11Link&)> job = [action = std::move(action)](x11::X11Link& link) {
    x11::inject(link, action);
    return true;
  };
  auto injecting = x11::onX(worker_, std::move(job));
  co_await std::move(injecting);
}

Task<std::optional<std::string>> X11DesktopChannel::clipboardRead() {
  co_return clipboard().text().toStdString();
}

Task<void> X11DesktopChannel::clipboardWrite(std::string text) {
  clipboard().setText(QString::fromStdString(text));
  co_return;
}

Task<std::string> X11DesktopChannel::windowState(std::string rawId) {
  std::function<std::string(x11::X11Link&)> job = [rawId = std::move(rawId)](x11::X11Link& link) {
    return x11::windowState(link, rawId);
  };
  auto asking = x11::onX(worker_, std::move(job));
  std::string state = co_await std::move(asking);
  co_return state;
}

Task<std::string> X11DesktopChannel::mainDisplayId() {
  std::function<std::string(x11::X11Link&)> job = [](x11::X11Link& link) { return x11::mainDisplayId(link); };
  auto asking = x11::onX(worker_, std::move(job));
  std::string id = co_await std::move(asking);
  co_return id;
}

Task<Json> X11DesktopChannel::windowsList() {
  std::function<Json(x11::X11Link&)> job = [](x11::X11Link& link) { return x11::windowsList(link); };
  auto asking = x11::onX(worker_, std::move(job));
  Json list = co_await std::move(asking);
  co_return list;
}

}  // namespace tarvo
