#pragma once

// Peers that note the texts a side sends and receives on its data channels, and the statistics they hand
// out, around the peers of another factory.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tarvo_video_next/rtc/peer_connection.hpp"

namespace tarvo::testing {

// A text sent or received on a data channel.
struct SentText {
  std::chrono::steady_clock::time_point at;
  std::string label;
  std::string text;
  // How many statistics readings the factory's peers had handed out by then.
  std::size_t statsReadings = 0;
};

// Keeps a weak reference to every peer the inner factory makes, and hands out recording peers around them.
class RecordingPeerFactory : public PeerConnectionFactory {
 public:
  explicit RecordingPeerFactory(std::shared_ptr<PeerConnectionFactory> inner);
  Task<std::shared_ptr<PeerConnection>> create(PeerConfiguration configuration) override;

  std::vector<std::weak_ptr<PeerConnection>> made;
  std::shared_ptr<std::vector<SentText>> sent = std::make_shared<std::vector<SentText>>();
  std::shared_ptr<std::vector<SentText>> received = std::make_shared<std::vector<SentText>>();
  // Every completed `getStats`, in order.
  std::shared_ptr<std::vector<std::vector<Json>>> statsReadings = std::make_shared<std::vector<std::vector<Json>>>();

 private:
  std::shared_ptr<PeerConnectionFactory> inner_;
};

}  // namespace tarvo::testing
