#include "tarvo_video_next/ui/session/viewer_port.hpp"

#include <QObject>

#include "tarvo_video_next/viewer/viewer.hpp"

namespace tarvo {

struct ViewerPortOnViewer::Impl {
  explicit Impl(Viewer& v) : viewer(v) {}
  Viewer& viewer;
  Broadcast<int> changes;
  QMetaObject::Connection connection;
};

ViewerPortOnViewer::ViewerPortOnViewer(Viewer& viewer) : impl_(std::make_unique<Impl>(viewer)) {
  Impl* impl = impl_.get();
  impl_->connection = QObject::connect(&viewer, &Viewer::changed, [impl] { impl->changes.publish(0); });
}

ViewerPortOnViewer::~ViewerPortOnViewer() {
  QObject::disconnect(impl_->connection);
}

Subscription ViewerPortOnViewer::listen(std::function<void()> changed) {
  return impl_->changes.listen([fn = std::move(changed)](const int&) { fn(); });
}

bool ViewerPortOnViewer::sessionActive() const { return impl_->viewer.sessionActive(); }
bool ViewerPortOnViewer::connecting() const { return impl_->viewer.connecting(); }
bool ViewerPortOnViewer::connected() const { return impl_->viewer.connected(); }
bool ViewerPortOnViewer::waitingToRetry() const { return impl_->viewer.waitingToRetry(); }
SessionAccessMode ViewerPortOnViewer::requestedMode() const { return impl_->viewer.requestedMode(); }
const SessionAccess* ViewerPortOnViewer::access() const {
  const auto& access = impl_->viewer.access();
  return access ? &*access : nullptr;
}
bool ViewerPortOnViewer::clipboardAllowed() const { return impl_->viewer.clipboardAllowed(); }
const std::string& ViewerPortOnViewer::status() const { return impl_->viewer.status(); }
const std::string& ViewerPortOnViewer::statsLine() const { return impl_->viewer.statsLine(); }
const std::string& ViewerPortOnViewer::inputNotice() const { return impl_->viewer.inputNotice(); }
const std::string& ViewerPortOnViewer::mediaState() const { return impl_->viewer.mediaState(); }
const std::string& ViewerPortOnViewer::clipboardStatus() const { return impl_->viewer.clipboardStatus(); }
const std::string& ViewerPortOnViewer::clipboardText() const { return impl_->viewer.clipboardText(); }
double ViewerPortOnViewer::cursorX() const { return impl_->viewer.cursorX(); }
double ViewerPortOnViewer::cursorY() const { return impl_->viewer.cursorY(); }
std::optional<StreamIdentity> ViewerPortOnViewer::stream() const { return impl_->viewer.stream(); }
std::shared_ptr<VideoRenderer> ViewerPortOnViewer::renderer() const { return impl_->viewer.renderer(); }
FileTransferChannel* ViewerPortOnViewer::fileChannel() const { return &impl_->viewer.fileChannel(); }
const std::string& ViewerPortOnViewer::candidateType() const { return impl_->viewer.candidateType(); }
const std::string& ViewerPortOnViewer::codec() const { return impl_->viewer.codec(); }
std::int64_t ViewerPortOnViewer::frameWidth() const { return impl_->viewer.frameWidth(); }
std::int64_t ViewerPortOnViewer::frameHeight() const { return impl_->viewer.frameHeight(); }
std::optional<double> ViewerPortOnViewer::fps() const { return impl_->viewer.fps(); }
std::optional<double> ViewerPortOnViewer::bitrateBps() const { return impl_->viewer.bitrateBps(); }
std::optional<double> ViewerPortOnViewer::rttMs() const { return impl_->viewer.rttMs(); }
std::optional<double> ViewerPortOnViewer::queueMs() const { return impl_->viewer.queueMs(); }
std::optional<double> ViewerPortOnViewer::lossRatio() const { return impl_->viewer.lossRatio(); }
std::int64_t ViewerPortOnViewer::framesDropped() const { return impl_->viewer.framesDropped(); }
std::int64_t ViewerPortOnViewer::inputAcks() const { return impl_->viewer.inputAcks(); }
const std::optional<V2Route>& ViewerPortOnViewer::route() const { return impl_->viewer.route(); }
const std::vector<Json>& ViewerPortOnViewer::targets() const { return impl_->viewer.targets(); }
bool ViewerPortOnViewer::listingTargets() const { return impl_->viewer.listingTargets(); }
const std::string& ViewerPortOnViewer::targetsError() const { return impl_->viewer.targetsError(); }
const std::string& ViewerPortOnViewer::targetId() const { return impl_->viewer.targetId(); }
bool ViewerPortOnViewer::switchingTarget() const { return impl_->viewer.switchingTarget(); }

void ViewerPortOnViewer::move(double x, double y) { impl_->viewer.move(x, y); }
Completion<bool> ViewerPortOnViewer::button(const std::string& name, bool pressed) {
  return impl_->viewer.button(name, pressed);
}
void ViewerPortOnViewer::click(bool right) { impl_->viewer.click(right); }
Completion<bool> ViewerPortOnViewer::scroll(std::int64_t dx, std::int64_t dy) { return impl_->viewer.scroll(dx, dy); }
void ViewerPortOnViewer::key(std::int64_t code) { impl_->viewer.key(code); }
void ViewerPortOnViewer::keyWithModifiers(std::int64_t code, const std::vector<std::string>& modifiers) {
  impl_->viewer.keyWithModifiers(code, modifiers);
}
Completion<bool> ViewerPortOnViewer::keyApplied(std::int64_t code) { return impl_->viewer.keyApplied(code); }
Completion<bool> ViewerPortOnViewer::text(const std::string& text) { return impl_->viewer.text(text); }
Completion<bool> ViewerPortOnViewer::release() { return impl_->viewer.release(); }
Completion<bool> ViewerPortOnViewer::sendInputAction(Json action) {
  return impl_->viewer.sendInputAction(std::move(action));
}
void ViewerPortOnViewer::clipboardToMac(const std::string& text) { impl_->viewer.clipboardToMac(text); }
void ViewerPortOnViewer::clipboardToPhone() { impl_->viewer.clipboardToPhone(); }
void ViewerPortOnViewer::copySelectionToPhone() { impl_->viewer.copySelectionToPhone(); }
void ViewerPortOnViewer::setQuality(std::optional<int> maxFps, std::optional<int> scalePct) {
  impl_->viewer.setQuality(maxFps, scalePct);
}
void ViewerPortOnViewer::reportNow() { impl_->viewer.reportNow(); }
void ViewerPortOnViewer::listTargets() { impl_->viewer.listTargets(); }
void ViewerPortOnViewer::switchTarget(const std::string& id, const std::string& kind) {
  impl_->viewer.switchTarget(id, kind);
}
void ViewerPortOnViewer::showDesktop() { impl_->viewer.showDesktop(); }
// The ending runs on with the viewer, which outlives the screen: the screen goes as soon as the session ends,
// while the viewer is still closing its peer connection.
void ViewerPortOnViewer::disconnect() { spawn(impl_->viewer.disconnect()); }

}  // namespace tarvo
