// tarvo-session-gallery: renders named states of the session screen to PNG files, from a scripted viewer,
// a real file channel on an in-memory data channel pair and synthetic video frames, on the offscreen
// platform, in virtual time. Exits non-zero when a state fails to render.
//
//   tarvo-session-gallery --out DIR            # every state
//   tarvo-session-gallery --out DIR --only NAME [--only NAME]...
//   tarvo-session-gallery --list

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QBuffer>
#include <QDialog>
#include <QImage>
#include <QPainter>
#include <QLayout>

#include "tarvo_video_next/files/file_transfer.hpp"
#include "tarvo_video_next/files/file_transfer_history.hpp"
#include "tarvo_video_next/foundation/clock.hpp"
#include "tarvo_video_next/foundation/preferences.hpp"
#include "tarvo_video_next/ui/session/input_surface.hpp"
#include "tarvo_video_next/ui/session/mobile_ime.hpp"
#include "tarvo_video_next/ui/session/panels/file_transfer_panel.hpp"
#include "tarvo_video_next/ui/session/session_stage.hpp"
#include "testing/video/file_channel_world.hpp"
#include "testing/video/recording_viewer_port.hpp"
#include "testing/video/synthetic_frames.hpp"

using namespace tarvo;
using namespace tarvo::testing;

namespace {

const QSize kLandscape(1280, 800);
const QSize kPortrait(600, 1000);

std::string galleryImageBase64(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format, 80);
  return bytes.toBase64().toStdString();
}

// A small picture of a window or screen for the thumbnails.
QImage galleryThumbnail(const QColor& background, const QString& text, QSize size = QSize(320, 200)) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(background);
  QPainter p(&image);
  p.fillRect(QRect(0, 0, size.width(), 22), background.darker(140));
  p.setPen(Qt::white);
  QFont f;
  f.setPixelSize(18);
  p.setFont(f);
  p.drawText(image.rect().adjusted(12, 30, -12, -12), Qt::AlignLeft | Qt::AlignTop, text);
  return image;
}

Json galleryScreen(const std::string& id, const std::string& name, int rawId, const std::string& thumb) {
  Json j = {{"id", id}, {"name", name}, {"type", "screen"}, {"raw_id", rawId}, {"is_main", rawId == 1},
            {"width", 1920}, {"height", 1080}};
  if (!thumb.empty()) j["thumb"] = thumb;
  return j;
}

Json galleryWindow(const std::string& id, const std::string& name, const std::string& owner, const std::string& bundle,
                   const std::string& thumb = {}) {
  Json j = {{"id", id}, {"name", name}, {"type", "window"}, {"raw_id", 100}, {"owner", owner}, {"pid", 4242},
            {"bundle_id", bundle}, {"name_is_fallback", false}};
  if (!thumb.empty()) j["thumb"] = thumb;
  return j;
}

// One stage on a scripted viewer, with a real file channel whose far end is scripted too.
class GalleryWorld {
 public:
  explicit GalleryWorld(QSize size) {
    viewer.configured = StreamIdentity{"display-1", 1, 1, 1920, 1080};
    viewer.stats = "video/H264 · 1920×1080 · 30.0 fps · 4.21 Mbps · rtt 12 ms · host";
    viewer.candidate = "host";
    viewer.videoCodec = "video/H264";
    viewer.width = 1920;
    viewer.height = 1080;
    viewer.frameRate = 29.97;
    viewer.bitrate = 4210000;
    viewer.rtt = 12.4;
    viewer.queue = 38.6;
    viewer.loss = 0.0012;
    viewer.dropped = 3;
    viewer.acks = 128;
    viewer.currentRoute = V2Route{"wss://relay.example/v2/signal", "ticket", "acct", "dev", "sess", "relay-hk-2", 7};
    viewer.files = files.nearFiles.get();
    SessionStageOptions options;
    options.environment.clock = &time;
    options.environment.timers = &time;
    options.environment.preferences = std::make_shared<InMemoryPreferences>();
    options.environment.clipboard = std::make_shared<MemoryClipboard>();
    stage = std::make_unique<SessionStage>(viewer, std::move(options));
    stage->setFrameSource(frames);
    stage->resize(size);
    stage->show();
    frames->push();
    settle();
  }
  ~GalleryWorld() { stage.reset(); }

  void settle(int rounds = 3) {
    for (int i = 0; i < rounds; ++i) {
      time.runDue();
      QCoreApplication::processEvents();
    }
  }
  void advance(int ms) {
    for (int t = 0; t < ms; t += 5) time.advance(Duration{5});
    settle();
  }
  SessionStageState& state() { return stage->state(); }
  void notify() {
    viewer.notify();
    settle();
  }
  // The far end offers a file of `size` bytes.
  void peerOffers(const std::string& name, std::size_t size) {
    files.peerOffers(name, size);
    settle();
  }
  void seedHistory(int count) {
    const char* names[] = {"季度报告 2025Q4.pdf", "screenshot-2026-01-01.png", "notes.md", "设计稿 v3 最终版.fig",
                           "archive.tar.gz", "会议纪要.docx", "build.log"};
    const char* results[] = {"已保存", "已送达", "对方已拒绝", "已保存", "失败：校验不一致", "已取消", "已送达"};
    for (int i = count - 1; i >= 0; --i) {
      time.advance(Duration{60000 * 7});
      files.nearFiles->historyModel()->record("t" + std::to_string(i), names[i % 7], 1500 + static_cast<std::int64_t>(i) * 733331,
                      i % 2 == 0 ? FileTransferDirection::received : FileTransferDirection::sent, results[i % 7]);
    }
    settle();
  }

  QImage grab() {
    settle();
    return stage->grab().toImage();
  }
  // The stage with `dialog` over it, as a person sees a modal dialog.
  QImage grabWithDialog(QWidget* dialog) {
    QImage image = grab();
    QPainter p(&image);
    p.fillRect(image.rect(), QColor(0, 0, 0, 110));
    dialog->adjustSize();
    const QImage box = dialog->grab().toImage();
    const QPoint at((image.width() - box.width()) / 2, (image.height() - box.height()) / 2);
    p.fillRect(QRect(at - QPoint(1, 26), QSize(box.width() + 2, box.height() + 27)), QColor(226, 228, 233));
    p.setPen(QColor(40, 40, 48));
    QFont title = dialog->font();
    title.setPixelSize(13);
    p.setFont(title);
    p.drawText(QRect(at.x() + 10, at.y() - 24, box.width() - 20, 22), Qt::AlignVCenter, dialog->windowTitle());
    p.drawImage(at, box);
    return image;
  }

  VirtualTime time;
  RecordingViewerPort viewer;
  FileChannelWorld files{time};
  std::shared_ptr<SyntheticFrameSource> frames = std::make_shared<SyntheticFrameSource>(1920, 1080);
  std::unique_ptr<SessionStage> stage;
};

void galleryTargets(GalleryWorld& w, bool thumbnails) {
  const std::string screenThumb =
      thumbnails ? galleryImageBase64(testPatternFrame(320, 180, 1), "JPEG") : std::string();
  std::vector<Json> list = {
      galleryScreen("display-1", "内建 Retina 显示器", 1, screenThumb),
      galleryScreen("display-2", "DELL U2720Q", 2, {}),
      galleryWindow("w1", "zsh — ~/src/korvel", "Terminal", "com.apple.Terminal",
                    thumbnails ? galleryImageBase64(galleryThumbnail(QColor(30, 30, 30), "$ make -j8"), "PNG") : ""),
      galleryWindow("w2", "zsh", "Terminal", "com.apple.Terminal"),
      galleryWindow("w3", "zsh", "Terminal", "com.apple.Terminal"),
      galleryWindow("w4", "zsh", "Terminal", "com.apple.Terminal"),
      galleryWindow("w5", "claude — 重构会话层", "Claude", "com.anthropic.claudefordesktop",
                    thumbnails ? galleryImageBase64(galleryThumbnail(QColor(60, 44, 36), "Claude"), "JPEG") : ""),
      galleryWindow("w6", "未命名 — 备忘录", "Notes", "com.apple.Notes"),
      galleryWindow("w7", "<b>x</b>", "Safari", "com.apple.Safari"),
  };
  if (thumbnails) {
    // A GIF, an oversized PNG and a broken text: all three show the placeholder.
    list[3]["thumb"] = QByteArray("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!", 20).toBase64().toStdString();
    list[4]["thumb"] = galleryImageBase64(QImage(1100, 40, QImage::Format_RGB32), "PNG");
    list[7]["thumb"] = "iVBORw0KGgo!!!not-base64";
  }
  w.viewer.targetList = std::move(list);
  w.viewer.currentTarget = "w3";
  w.viewer.listing = false;
  w.notify();
}

struct GalleryState {
  std::string name;
  QSize size;
  std::function<QImage(GalleryWorld&)> render;
};

QImage galleryPanel(GalleryWorld& w, SessionPanel panel) {
  w.state().hideHint();
  w.state().setPanel(panel);
  return w.grab();
}

std::vector<GalleryState> galleryStates() {
  std::vector<GalleryState> s;
  s.push_back({"connected-landscape", kLandscape, [](GalleryWorld& w) { return w.grab(); }});
  s.push_back({"connected-portrait", kPortrait, [](GalleryWorld& w) { return w.grab(); }});
  s.push_back({"toolbar-collapsed", kLandscape, [](GalleryWorld& w) {
                 w.state().hideHint();
                 w.state().toggleToolbar();
                 return w.grab();
               }});
  s.push_back({"toolbar-collapsed-portrait", kPortrait, [](GalleryWorld& w) {
                 w.state().hideHint();
                 w.state().toggleToolbar();
                 return w.grab();
               }});
  s.push_back({"view-only", kLandscape, [](GalleryWorld& w) {
                 w.viewer.grant("view", {"view", "file"});
                 w.notify();
                 return galleryPanel(w, SessionPanel::operation);
               }});
  s.push_back({"panel-operation", kLandscape, [](GalleryWorld& w) { return galleryPanel(w, SessionPanel::operation); }});
  s.push_back({"panel-operation-portrait", kPortrait,
               [](GalleryWorld& w) { return galleryPanel(w, SessionPanel::operation); }});
  s.push_back({"panel-mouse", kLandscape, [](GalleryWorld& w) {
                 w.state().setShowLocalCursor(true);
                 return galleryPanel(w, SessionPanel::mouse);
               }});
  s.push_back({"panel-shortcuts-latched", kLandscape, [](GalleryWorld& w) {
                 w.state().toggleLatch(LatchedModifier::command);
                 w.state().toggleLatch(LatchedModifier::shift);
                 return galleryPanel(w, SessionPanel::shortcuts);
               }});
  s.push_back({"panel-more-armed", kLandscape, [](GalleryWorld& w) {
                 w.viewer.clipboard = "正在读取 Mac 剪贴板…";
                 w.notify();
                 w.state().hideHint();
                 w.state().setPanel(SessionPanel::more);
                 w.state().tapDisconnect();
                 return w.grab();
               }});
  s.push_back({"panel-more-no-clipboard", kPortrait, [](GalleryWorld& w) {
                 w.viewer.grant("control", {"view", "control"});
                 w.notify();
                 return galleryPanel(w, SessionPanel::more);
               }});
  s.push_back({"panel-display", kLandscape, [](GalleryWorld& w) {
                 w.state().applyQuality(146);
                 return galleryPanel(w, SessionPanel::display);
               }});
  s.push_back({"panel-diag-connected", kLandscape,
               [](GalleryWorld& w) { return galleryPanel(w, SessionPanel::diag); }});
  s.push_back({"panel-diag-disconnected", kLandscape, [](GalleryWorld& w) {
                 w.viewer.isConnected = false;
                 w.viewer.isSessionActive = false;
                 w.viewer.statusText = "连接已断开：对方结束了会话";
                 w.viewer.stats.clear();
                 w.notify();
                 return galleryPanel(w, SessionPanel::diag);
               }});
  s.push_back({"files-idle", kLandscape, [](GalleryWorld& w) {
                 w.seedHistory(3);
                 return galleryPanel(w, SessionPanel::files);
               }});
  s.push_back({"files-offer", kLandscape, [](GalleryWorld& w) {
                 w.state().hideHint();
                 w.state().setPanel(SessionPanel::files);
                 w.peerOffers("季度报告\u200F 非常长的文件名用来测试中间省略 2025Q4 最终版.pdf", 3 * 1048576 / 2);
                 for (IncomingFileDialog* d : w.stage->incomingFileDialogs()) d->hide();
                 return w.grab();
               }});
  s.push_back({"files-busy", kLandscape, [](GalleryWorld& w) {
                 w.state().hideHint();
                 w.state().setPanel(SessionPanel::files);
                 w.files.pair.b()->setDrainRate(2000);
                 w.peerOffers("screen-recording.mov", 2 * 1048576);
                 for (IncomingFileDialog* d : w.stage->incomingFileDialogs()) d->hide();
                 w.state().answerIncomingFile(w.files.nearFiles->incomingOffer()->transferId, true);
                 w.advance(400);
                 return w.grab();
               }});
  s.push_back({"files-verified", kLandscape, [](GalleryWorld& w) {
                 w.state().hideHint();
                 w.state().setPanel(SessionPanel::files);
                 w.files.nearFolders->cancel();
                 w.peerOffers("notes.md", 5000);
                 for (IncomingFileDialog* d : w.stage->incomingFileDialogs()) d->hide();
                 w.state().answerIncomingFile(w.files.nearFiles->incomingOffer()->transferId, true);
                 w.advance(300);
                 return w.grab();
               }});
  s.push_back({"files-history-dialog", kLandscape, [](GalleryWorld& w) {
                 w.seedHistory(7);
                 w.state().hideHint();
                 w.state().setPanel(SessionPanel::files);
                 (void)FileTransferPanel::showFileTransferHistoryDialog(w.stage.get(), *w.files.nearFiles);
                 w.settle();
                 auto* dialog = w.stage->findChild<QDialog*>(QStringLiteral("file-history-dialog"));
                 QImage image = w.grabWithDialog(dialog);
                 dialog->close();
                 return image;
               }});
  s.push_back({"incoming-file-dialog", kLandscape, [](GalleryWorld& w) {
                 w.state().hideHint();
                 w.peerOffers("设计稿 v3 最终版.fig", 1048576);
                 const auto dialogs = w.stage->incomingFileDialogs();
                 return dialogs.empty() ? QImage() : w.grabWithDialog(dialogs.front());
               }});
  s.push_back({"targets-loading", kLandscape, [](GalleryWorld& w) {
                 w.state().hideHint();
                 w.state().onPanelSelect(SessionPanel::targets);
                 w.viewer.listing = true;
                 w.notify();
                 return w.grab();
               }});
  s.push_back({"targets-grouped", kLandscape, [](GalleryWorld& w) {
                 w.state().hideHint();
                 w.state().onPanelSelect(SessionPanel::targets);
                 galleryTargets(w, false);
                 return w.grab();
               }});
  s.push_back({"targets-thumbnails", kLandscape, [](GalleryWorld& w) {
                 w.state().hideHint();
                 w.state().onPanelSelect(SessionPanel::targets);
                 galleryTargets(w, true);
                 return w.grab();
               }});
  s.push_back({"targets-empty-filter", kLandscape, [](GalleryWorld& w) {
                 w.state().hideHint();
                 w.state().onPanelSelect(SessionPanel::targets);
                 galleryTargets(w, false);
                 w.state().setTargetFilter(TargetFilter::ai);
                 w.state().setTargetQuery("终端");
                 return w.grab();
               }});
  s.push_back({"targets-error", kLandscape, [](GalleryWorld& w) {
                 w.state().hideHint();
                 w.state().onPanelSelect(SessionPanel::targets);
                 w.viewer.listing = false;
                 w.viewer.listingError = "窗口列表获取超时，请重试";
                 w.notify();
                 return w.grab();
               }});
  // Stage widths 399, 400 and 700: cards of 150, 190 and 230.
  for (const int width : {399, 400, 700}) {
    s.push_back({"targets-width-" + std::to_string(width), QSize(width, 900), [](GalleryWorld& w) {
                   w.state().hideHint();
                   w.state().onPanelSelect(SessionPanel::targets);
                   galleryTargets(w, true);
                   return w.grab();
                 }});
  }
  const auto keyboard = [](int page, bool wide, bool failed) {
    return [=](GalleryWorld& w) {
      w.state().hideHint();
      if (failed) {
        w.viewer.answerValue = false;
        w.viewer.notice = "";
      }
      w.state().onPanelSelect(SessionPanel::keyboard);
      if (failed) w.state().ime().key(kImeKeyReturn);
      w.state().chooseKeyboardPage(page);
      if (wide) w.state().toggleKeyboardSize();
      w.state().dragKeyboard(QPointF(120, 260));
      return w.grab();
    };
  };
  s.push_back({"keyboard-ime-narrow-retry", kLandscape, keyboard(0, false, true)});
  s.push_back({"keyboard-ime-wide", kLandscape, keyboard(0, true, false)});
  s.push_back({"keyboard-keys-narrow", kLandscape, keyboard(1, false, false)});
  s.push_back({"keyboard-keys-wide", kLandscape, keyboard(1, true, false)});
  s.push_back({"keyboard-keys-portrait", kPortrait, keyboard(1, true, false)});
  for (const auto& [mode, name] : std::vector<std::pair<InputMode, std::string>>{
           {InputMode::pointer, "tutorial-pointer"}, {InputMode::touchpad, "tutorial-touchpad"},
           {InputMode::direct, "tutorial-direct"}}) {
    s.push_back({name, kLandscape, [mode = mode](GalleryWorld& w) {
                   w.state().hideHint();
                   w.state().setMode(mode);
                   w.state().showTutorial();
                   return w.grab();
                 }});
  }
  s.push_back({"overlay-switch", kLandscape, [](GalleryWorld& w) {
                 w.state().hideHint();
                 w.viewer.switching = true;
                 w.notify();
                 return w.grab();
               }});
  s.push_back({"overlay-recovery", kLandscape, [](GalleryWorld& w) {
                 w.state().hideHint();
                 w.viewer.isConnected = false;
                 w.viewer.isConnecting = true;
                 w.viewer.statusText = "网络中断，正在恢复…";
                 w.notify();
                 return w.grab();
               }});
  s.push_back({"overlay-first-connect", kLandscape, [](GalleryWorld& w) {
                 // A fresh stage whose viewer has not been connected yet.
                 w.stage.reset();
                 w.viewer.isConnected = false;
                 w.viewer.isConnecting = true;
                 w.viewer.statusText = "正在连接…";
                 w.viewer.stats.clear();
                 SessionStageOptions options;
                 options.environment.clock = &w.time;
                 options.environment.timers = &w.time;
                 w.stage = std::make_unique<SessionStage>(w.viewer, std::move(options));
                 w.stage->resize(kLandscape);
                 w.stage->show();
                 return w.grab();
               }});
  s.push_back({"zoom-2-arrow-ring", kLandscape, [](GalleryWorld& w) {
                 w.state().hideHint();
                 w.state().setShowLocalCursor(true);
                 w.state().zoom = 2.0;
                 w.state().pan = QPointF(180, -90);
                 w.state().clampPan(w.state().videoSize);
                 w.viewer.x = 0.62;
                 w.viewer.y = 0.44;
                 w.notify();
                 PointerEvent e;
                 e.kind = PointerEventKind::down;
                 e.device = PointerDevice::touch;
                 e.id = 1;
                 e.position = QPointF(420, 520);
                 w.state().mode = InputMode::pointer;
                 w.stage->inputSurface().router().handle(e);
                 return w.grab();
               }});
  s.push_back({"hinge-vertical", QSize(1000, 800), [](GalleryWorld& w) {
                 DisplayFeature hinge;
                 hinge.type = DisplayFeatureType::hinge;
                 hinge.bounds = QRectF(400, 0, 20, 800);
                 w.stage->setDisplayFeatures({hinge});
                 return w.grab();
               }});
  return s;
}

int galleryUsage() {
  std::fprintf(stderr, "usage: tarvo-session-gallery --out DIR [--only NAME]... | --list\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("TZ")) qputenv("TZ", "Asia/Shanghai");
  QApplication app(argc, argv);
  std::string out;
  std::vector<std::string> only;
  bool list = false;
  const QStringList args = QCoreApplication::arguments();
  for (qsizetype i = 1; i < args.size(); ++i) {
    const QString& a = args[i];
    if (a == QLatin1String("--list")) {
      list = true;
    } else if (a == QLatin1String("--out") && i + 1 < args.size()) {
      out = args[++i].toStdString();
    } else if (a == QLatin1String("--only") && i + 1 < args.size()) {
      only.push_back(args[++i].toStdString());
    } else {
      return galleryUsage();
    }
  }
  const auto states = galleryStates();
  if (list) {
    for (const auto& s : states) std::printf("%s\n", s.name.c_str());
    return 0;
  }
  if (out.empty()) return galleryUsage();
  std::filesystem::create_directories(out);
  int failures = 0, rendered = 0;
  for (const auto& s : states) {
    if (!only.empty() && std::find(only.begin(), only.end(), s.name) == only.end()) continue;
    QImage image;
    try {
      GalleryWorld world(s.size);
      image = s.render(world);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", s.name.c_str(), e.what());
    }
    const std::string path = out + "/" + s.name + ".png";
    if (image.isNull() || !image.save(QString::fromStdString(path), "PNG")) {
      std::fprintf(stderr, "%s: did not render\n", s.name.c_str());
      ++failures;
      continue;
    }
    ++rendered;
    std::printf("%s\n", path.c_str());
  }
  if (rendered == 0 && failures == 0) {
    std::fprintf(stderr, "no state matched\n");
    return 2;
  }
  return failures == 0 ? 0 : 1;
}
