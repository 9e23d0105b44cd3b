#include "tarvo_video_next/files/file_transfer_run.hpp"

#include "tarvo_video_next/files/file_transfer.hpp"
#include "tarvo_video_next/files/file_transfer_history.hpp"

namespace tarvo {

FileTransferRun::FileTransferRun(const std::string& tempFolder, FileTransferHistoryModel& history)
    : lock_(RunLock::join(tempFolder)), removed_(removeAbandonedStagingFolders(tempFolder)) {
  if (lock_.alone()) {
    history.closeLeftOpen([](const FileTransferHistoryEntry& entry) { return closingResultAtExit(entry.result); });
  }
}

}  // namespace tarvo
