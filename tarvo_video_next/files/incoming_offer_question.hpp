#pragma once

// The question a screen puts to its user about the files the peer offers on a file channel. Each offer is
// asked once. The question goes with its offer: once the offer no longer waits for the answer (the peer
// withdrew it, the channel closed or was unbound, the transfer failed, the app quit, or it was answered
// elsewhere) the question ends unanswered and a late answer to it calls nothing. After a question ended that
// way, or was answered no, the same transfer offered again asks again. The screen opens and closes its dialog;
// this tells it when, and what an answer calls on the channel.

#include <optional>
#include <string>

namespace tarvo {

class FileTransferChannel;
struct FileTransferOffer;

class IncomingOfferQuestion {
 public:
  enum class Answer { none, accept, reject };

  // Whether the offer `transferId` waits on `channel` for the user's answer.
  static bool offerWaits(const FileTransferChannel& channel, const std::string& transferId);

  // After a change of `channel`: the waiting offer not asked yet (from now on it counts as asked), or nothing.
  // The screen opens its question after the current frame, through `opening`.
  const FileTransferOffer* toAsk(const FileTransferChannel& channel);
  // The question about `transferId` is about to open: true when its offer still waits (the question is then
  // open). An offer gone meanwhile opens nothing and counts as not asked.
  bool opening(const FileTransferChannel& channel, const std::string& transferId);
  // After a change of `channel`: when the open question's offer no longer waits, its transfer id (the screen
  // closes that question without an answer); the offer counts as not asked.
  std::optional<std::string> ended(const FileTransferChannel& channel);
  // The user answered the question about `transferId` (`yes`: accept): what to call on the channel. Nothing
  // when that question has ended or its offer is no longer the channel's. After a no the offer counts as not
  // asked.
  Answer answered(const FileTransferChannel& channel, const std::string& transferId, bool yes);

  // The transfer id of the last offer put to the user, while it counts as asked.
  const std::optional<std::string>& lastOfferedTransferId() const { return lastOffered_; }

 private:
  void notAsked(const std::string& transferId);

  std::optional<std::string> lastOffered_;
  std::optional<std::string> open_;  // the transfer id of the open question
};

}  // namespace tarvo
