#include "tarvo_video_next/agent/agent_program.hpp"

#include <QEventLoop>
#include <QLoggingCategory>
#include <QTimer>

#include "tarvo_video_next/agent/agent_app.hpp"
#include "tarvo_video_next/agent/agent_services.hpp"
#include "tarvo_video_next/auth/credential_store.hpp"
#include "tarvo_video_next/auth/device_identity.hpp"
#include "tarvo_video_next/diagnostics/recorder.hpp"
#include "tarvo_video_next/files/file_transfer_io.hpp"
#include "tarvo_video_next/files/file_transfer_run.hpp"
#include "tarvo_video_next/foundation/keychain_store.hpp"
#include "tarvo_video_next/foundation/preferences.hpp"
#include "tarvo_video_next/foundation/qt_timers.hpp"
#include "tarvo_video_next/foundation/task_set.hpp"
#include "tarvo_video_next/publisher/publisher.hpp"
#include "tarvo_video_next/rtc/capture.hpp"
#include "tarvo_video_next/rtc/gst/appsink_renderer.hpp"
#include "tarvo_video_next/rtc/qt_websocket_channel.hpp"
#include "tarvo_video_next/rtc/video_renderer.hpp"
#include "tarvo_video_next/ui/phone_services.hpp"
#include "tarvo_video_next/ui/session/appsink_frames.hpp"
#include "tarvo_video_next/viewer/viewer.hpp"

namespace tarvo {

Q_LOGGING_CATEGORY(lcAgent, "tarvo.agent")

namespace {

// The phone-session services' connect: the viewer's session on `route`, renewing routes through them.
Task<void> connectAgentViewer(Viewer& viewer, PhoneSessionServices& phone, V2Route route, SessionAccessMode mode) {
  Viewer::RouteRenewer renew = [&phone](V2Route failed, std::string failure) {
    return phone.renewRoute(std::move(failed), std::move(failure));
  };
  auto connecting = viewer.connectV2(std::move(route), mode, std::move(renew));
  co_await std::move(connecting);
}

}  // namespace

AgentProgram::~AgentProgram() {
  app.reset();
  hub.reset();
}

std::unique_ptr<AgentProgram> startAgentProgram(AgentProgramOptions options) {
  auto program = std::make_unique<AgentProgram>();
  program->clock = std::make_unique<SystemClock>();
  program->timers = std::make_unique<QtTimerSource>();
  const std::string tempFolder = options.tempFolder.empty() ? systemTempFolder() : options.tempFolder;
  auto secureStore = options.secureStore ? options.secureStore
                                         : std::shared_ptr<SecureStore>(std::make_shared<KeychainSecureStore>(kAppKeychainService));
  if (!options.connect) options.connect = [](const std::string& uri) { return connectWebSocket(uri); };
  program->preferences = options.preferences ? options.preferences : appPreferences();
  options.ui.preferences = program->preferences;

  PublisherEnvironment publisherEnv;
  publisherEnv.desktop = options.desktop;
  publisherEnv.connect = options.connect;
  publisherEnv.peers = options.peers;
  publisherEnv.capture = options.capture;
  publisherEnv.diagnosticFolder = options.diagnosticFolder;
  publisherEnv.fileTransfer.secureStore = secureStore;
  publisherEnv.fileTransfer.tempFolder = tempFolder;
  publisherEnv.fileTransfer.filePicker = makeDialogFilePicker();
  publisherEnv.fileTransfer.folderPicker = makeDialogFolderPicker();
  program->publisher = std::make_unique<Publisher>(std::move(publisherEnv));

  ViewerDependencies viewerDeps;
  viewerDeps.clock = program->clock.get();
  viewerDeps.timers = program->timers.get();
  viewerDeps.connect = options.connect;
  viewerDeps.peers = options.peers;
  // The session screen paints the appsink renderer's frames.
  viewerDeps.renderer = options.renderer ? options.renderer : std::make_shared<gst::AppsinkRenderer>();
  if (!options.ui.frames) options.ui.frames = appsinkFrames;
  viewerDeps.files.secureStore = secureStore;
  viewerDeps.files.tempFolder = tempFolder;
  viewerDeps.files.filePicker = makeDialogFilePicker();
  viewerDeps.files.folderPicker = makeDialogFolderPicker();
  program->viewer = std::make_unique<Viewer>(std::move(viewerDeps));
  program->fileRun = std::make_unique<FileTransferRun>(tempFolder, *program->publisher->fileTransfer().historyModel());
  for (const auto& removed : program->fileRun->removedStaging()) {
    qCInfo(lcAgent, "removed the staging folder %s that no running app holds", removed.c_str());
  }

  program->client = options.client ? std::make_unique<AuthApiClient>(options.baseUrl, *options.client)
                                   : std::make_unique<AuthApiClient>(options.baseUrl);

  AgentProgram* raw = program.get();
  auto connectViewer = [raw](V2Route route, SessionAccessMode mode) {
    return connectAgentViewer(*raw->viewer, *raw->phone, std::move(route), mode);
  };
  program->phone = std::make_unique<PhoneSessionServices>(*program->client, std::move(connectViewer));

  program->secureStore = secureStore;
  program->store = std::make_shared<SecureCredentialStore>(secureStore);
  program->identity = std::make_shared<DeviceIdentity>(secureStore);
  program->hub = std::make_unique<AgentServices>(*program->client, program->store, program->identity,
                                                 *program->publisher, program->client->baseUrl());

  spawn(program->viewer->initialize());
  try {
    Diag::instance().event("agent_start", Json{{"version", kAgentVersion}, {"v2", true}});
  } catch (const std::exception&) {
    // A diagnostic that cannot be recorded does not stop the start.
  }
  program->app = std::make_unique<AgentApp>(*program->hub, *program->publisher, program->viewer.get(),
                                            program->phone.get(), options.ui);
  program->app->resize(1200, 780);
  program->app->show();
  program->hub->bootstrap();
  return program;
}

Task<void> endFileTransfers(AgentProgram& program) {
  // Both channels end at once; then both wait for the one history to be stored.
  TaskSet ending;
  const auto sharing = ending.run(program.publisher->fileTransfer().shutdown());
  const auto watching = ending.run(program.viewer->fileChannel().shutdown());
  co_await sharing;
  co_await watching;
}

namespace {

Task<void> endFileTransfersThenQuit(AgentProgram& program, QEventLoop& loop) {
  try {
    auto ending = endFileTransfers(program);
    co_await std::move(ending);
  } catch (const std::exception&) {
    // The channels went first; nothing is left to end.
  }
  loop.quit();
}

}  // namespace

bool finishAgentProgram(AgentProgram& program, std::chrono::milliseconds limit) {
  QEventLoop loop;
  // Destroyed with this frame when the limit runs out first: nothing resumes it later.
  Task<void> ending = endFileTransfersThenQuit(program, loop);
  ending.start();
  if (!ending.done()) {
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    loop.exec();
  }
  if (!ending.done()) qCWarning(lcAgent, "the file transfer history was not stored before the exit");
  return ending.done();
}

}  // namespace tarvo
