#include "testing/video/file_channel_world.hpp"

#include <filesystem>

#include "tarvo_video_next/files/file_transfer_history.hpp"
#include "tarvo_video_next/foundation/secure_store.hpp"

namespace tarvo::testing {

FileChannelWorld::FileChannelWorld(VirtualTime& t) : time(t), pair(t) {
  std::filesystem::create_directory(staging);
  std::filesystem::create_directory(saved);
  nearFiles = makeChannel(nearFolders);
  peerFiles = makeChannel(nullptr);
  nearFiles->bind(pair.a(), true);
  peerFiles->bind(pair.b(), true);
}

FileChannelWorld::~FileChannelWorld() { peerTasks.clear(); }

std::unique_ptr<FileTransferChannel> FileChannelWorld::makeChannel(std::shared_ptr<ScriptedFolderPicker> folders) {
  FileTransferChannel::Dependencies d;
  d.filePicker = peerPicker;
  d.folderPicker = std::move(folders);
  auto keychain = std::make_shared<InMemorySecureStore>();
  d.history =
      std::make_shared<FileTransferHistoryModel>(std::make_shared<SecureFileTransferHistoryStore>(keychain), &time);
  d.secureStore = keychain;
  d.clock = &time;
  d.timers = &time;
  d.tempFolder = staging;
  return std::make_unique<FileTransferChannel>(std::move(d));
}

void FileChannelWorld::peerOffers(const std::string& name, std::size_t size, int ms) {
  peerPicker->pick(pickedBytes(name, randomBytes(size)));
  peerTasks.push_back(peerFiles->pickAndSend());
  peerTasks.back().start();
  run(ms);
}

void FileChannelWorld::run(int ms) {
  for (int t = 0; t < ms; t += 5) time.advance(Duration{5});
}

std::vector<std::string> FileChannelWorld::sentByNear(const std::string& type) const {
  std::vector<std::string> out;
  for (const auto& t : pair.a()->sentTexts()) {
    if (t.find("\"type\":\"" + type + "\"") != std::string::npos) out.push_back(t);
  }
  return out;
}

}  // namespace tarvo::testing
