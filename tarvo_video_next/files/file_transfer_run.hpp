#pragma once

// One run of the app as its file transfers see it. Beginning a run marks it as running in the temp folder where
// its channels stage, and clears up what runs that ended without closing their transfers (a crash, a kill)
// left behind: staging folders that no running process holds and, while no other run is going on, history
// entries that still say a transfer is under way or a file waits to be saved. Those end as they would have at
// the app's exit (`closingResultAtExit`). A run that is going on keeps its entries and its staging.

#include <string>
#include <vector>

#include "tarvo_video_next/files/file_transfer_io.hpp"

namespace tarvo {

class FileTransferHistoryModel;

class FileTransferRun {
 public:
  // `history` is closed once it has been restored; the run keeps no reference to it.
  FileTransferRun(const std::string& tempFolder, FileTransferHistoryModel& history);

  // No other run was going on in the temp folder when this one began.
  bool alone() const { return lock_.alone(); }
  // The staging folders removed.
  const std::vector<std::string>& removedStaging() const { return removed_; }

 private:
  RunLock lock_;
  std::vector<std::string> removed_;
};

}  // namespace tarvo
