#pragma once

// Two real file channels joined by an in-memory data channel pair, on virtual time: the near one is the
// screen's (its folder picker scripted, staging and saving in a temporary folder), the far one offers files
// that a scripted picker hands it. Both keep their own history in an in-memory keychain.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "tarvo_video_next/files/file_transfer.hpp"
#include "tarvo_video_next/foundation/clock.hpp"
#include "testing/video/data_channel_pair.hpp"
#include "testing/video/scripted_pickers.hpp"
#include "testing/video/temp_folder.hpp"

namespace tarvo::testing {

class FileChannelWorld {
 public:
  explicit FileChannelWorld(VirtualTime& time);
  ~FileChannelWorld();

  // A channel on this world's time, staging folder and pickers; `folders` answers its save dialogs.
  std::unique_ptr<FileTransferChannel> makeChannel(std::shared_ptr<ScriptedFolderPicker> folders);
  // The far end offers `size` pseudo-random bytes named `name`; then `ms` of time pass.
  void peerOffers(const std::string& name, std::size_t size, int ms = 2000);
  // Lets `ms` of time pass in steps of 5 ms.
  void run(int ms);
  // The text messages of `type` that the near end sent.
  std::vector<std::string> sentByNear(const std::string& type) const;

  VirtualTime& time;
  TempFolder tmp;
  std::string staging = tmp / "staging";
  std::string saved = tmp / "saved";
  DataChannelPair pair;
  std::shared_ptr<ScriptedFilePicker> peerPicker = std::make_shared<ScriptedFilePicker>();
  std::shared_ptr<ScriptedFolderPicker> nearFolders = std::make_shared<ScriptedFolderPicker>();
  std::unique_ptr<FileTransferChannel> nearFiles, peerFiles;
  std::vector<Task<void>> peerTasks;
};

}  // namespace tarvo::testing
