#pragma once

// The app's long-lived objects, made once in a fixed order and wired together: the publisher, the viewer,
// the account-service client, the phone-session services, the keychain store with the credential store over
// it, the device identity, the state hub and the window. The start is recorded in the diagnostic log, the
// window shown, and the hub's bootstrap started without waiting. The program, the demo and the tests all make
// them here: what an option leaves out is the machine's own (the keychain, the preferences file, the
// WebSocket with the system's trust); the demo and the tests pass fakes of the outside services instead.
// Quitting ends the file transfers under way and stores that in the history before the objects go.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tarvo_video_next/agent/agent_page.hpp"
#include "tarvo_video_next/auth/auth_api_client.hpp"
#include "tarvo_video_next/foundation/task.hpp"
#include "tarvo_video_next/rtc/signal.hpp"

namespace tarvo {

class AgentApp;
class AgentServices;
class CaptureProvider;
class DesktopChannel;
class FileTransferRun;
class PeerConnectionFactory;
class PhoneSessionServices;
class PreferencesStore;
class Publisher;
class SecureCredentialStore;
class SecureStore;
class VideoRenderer;
class Viewer;

struct AgentProgramOptions {
  std::string baseUrl;  // the account service (https)
  // How the client reaches the service; none: the app's own (the keychain, system time, the system's trust).
  std::optional<AuthApiClient::Dependencies> client;
  // Where secrets live; none: the keychain.
  std::shared_ptr<SecureStore> secureStore;
  // How the publisher's and the viewer's signalling connects; none: the app's WebSocket, trusting the system's
  // store and the authorities of SSL_CERT_FILE and SSL_CERT_DIR.
  WebSocketChannelFactory connect;
  // The preferences the session screen reads; none: the app's preferences file.
  std::shared_ptr<PreferencesStore> preferences;
  std::shared_ptr<DesktopChannel> desktop;  // required
  std::shared_ptr<CaptureProvider> capture;
  std::shared_ptr<PeerConnectionFactory> peers;
  // What shows the watched video; none: the appsink renderer, painted by the session screen.
  std::shared_ptr<VideoRenderer> renderer;
  // Where the publisher keeps its diagnostic record; empty: the private runtime folder.
  std::string diagnosticFolder;
  // Where the file channels stage received files; empty: the system temporary folder.
  std::string tempFolder;
  AgentUiEnvironment ui;
};

// Every object of the run, in the order made; they go in the reverse order.
struct AgentProgram {
  std::unique_ptr<Clock> clock;
  std::unique_ptr<TimerSource> timers;
  std::shared_ptr<PreferencesStore> preferences;
  std::unique_ptr<Publisher> publisher;
  std::unique_ptr<Viewer> viewer;
  // This run as the file transfers see it: marked as running where the channels stage, what earlier runs left
  // cleared up.
  std::unique_ptr<FileTransferRun> fileRun;
  std::unique_ptr<AuthApiClient> client;
  std::unique_ptr<PhoneSessionServices> phone;
  std::shared_ptr<SecureStore> secureStore;
  std::shared_ptr<SecureCredentialStore> store;
  std::shared_ptr<DeviceIdentity> identity;
  std::unique_ptr<AgentServices> hub;
  std::unique_ptr<AgentApp> app;

  ~AgentProgram();
};

// Makes and wires the objects, shows the window and starts the bootstrap. A base URL that is not https
// fails with the client's FormatException before anything is shown.
std::unique_ptr<AgentProgram> startAgentProgram(AgentProgramOptions options);

// Ends what the app's two file channels have under way as the app quits (`FileTransferChannel::shutdown`) and
// waits until the history is stored.
Task<void> endFileTransfers(AgentProgram& program);

// The program's last step before its objects go: `endFileTransfers`, the event loop running meanwhile, for at
// most `limit`. False when the limit ran out first.
bool finishAgentProgram(AgentProgram& program, std::chrono::milliseconds limit);

}  // namespace tarvo
