#include "tarvo_video_next/files/incoming_offer_question.hpp"

#include "tarvo_video_next/files/file_transfer.hpp"

namespace tarvo {

bool IncomingOfferQuestion::offerWaits(const FileTransferChannel& channel, const std::string& transferId) {
  const auto& offer = channel.incomingOffer();
  return channel.phase() == FileTransferPhase::offerReceived && offer && offer->transferId == transferId;
}

const FileTransferOffer* IncomingOfferQuestion::toAsk(const FileTransferChannel& channel) {
  const auto& offer = channel.incomingOffer();
  if (channel.phase() != FileTransferPhase::offerReceived || !offer || offer->transferId == lastOffered_) {
    return nullptr;
  }
  lastOffered_ = offer->transferId;
  return &*offer;
}

bool IncomingOfferQuestion::opening(const FileTransferChannel& channel, const std::string& transferId) {
  if (!offerWaits(channel, transferId)) {
    notAsked(transferId);
    return false;
  }
  open_ = transferId;
  return true;
}

std::optional<std::string> IncomingOfferQuestion::ended(const FileTransferChannel& channel) {
  if (!open_ || offerWaits(channel, *open_)) return std::nullopt;
  std::optional<std::string> id = std::move(open_);
  open_.reset();
  notAsked(*id);
  return id;
}

IncomingOfferQuestion::Answer IncomingOfferQuestion::answered(const FileTransferChannel& channel,
                                                              const std::string& transferId, bool yes) {
  if (open_ != transferId) return Answer::none;  // it ended with its offer
  open_.reset();
  const auto& offer = channel.incomingOffer();
  if (!offer || offer->transferId != transferId) return Answer::none;
  if (yes) return Answer::accept;
  notAsked(transferId);
  return Answer::reject;
}

void IncomingOfferQuestion::notAsked(const std::string& transferId) {
  if (lastOffered_ == transferId) lastOffered_.reset();
}

}  // namespace tarvo
