#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "korvel-agent/base/buffer.hpp"
#include "korvel-agent/p2p/p2p_packet.hpp"

namespace korvel::p2p {

// The fragment sets of one transport, joined back into packets. Holds at most 64 sets; a set lives while
// its age in whole seconds is below 3 and never holds more than 263,176 bytes of chunks. Not
// thread-safe: the transport's receive task is its only user.
class Reassembly {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // One partly received packet. While the chunks come in order, the packet's first 8 bytes (its header) go
  // to `head` and everything after them to `data`, so that the packet is joined, header apart, the moment
  // its last chunk arrives; chunks that come out of order are appended to `data` too and put in order then.
  struct FragRx {
    struct Part {
      std::uint32_t offset = 0;  // in `data`
      std::uint32_t size = 0;    // in `data` (the bytes that went to `head` not counted)
      bool filled = false;
    };
    std::vector<Part> parts;
    std::array<std::uint8_t, kHeaderLen> head{};
    std::size_t head_len = 0;
    core::Buffer data;  // its tailroom is where the next chunks go
    TimePoint created;
    std::size_t filled = 0;
    std::size_t total_len = 0;  // chunk bytes held: head_len + data.size()
    bool in_order = true;       // every chunk so far came right after the one before it
  };

  // A joined packet in two pieces: its first min(8, length) bytes and the rest.
  struct Joined {
    std::array<std::uint8_t, kHeaderLen> head{};
    std::size_t head_len = 0;
    core::Buffer rest;

    std::span<const std::uint8_t> head_bytes() const { return {head.data(), head_len}; }
  };

  // Takes one MSG_FRAG payload that arrived at `now`; returns the joined packet when it completed its
  // set. Malformed fragments, duplicates, fragments whose count disagrees with their set's, and sets
  // that would grow past the byte cap are dropped.
  // The joined packet goes to `out`; true when there is one.
  bool ingest_parts(std::span<const std::uint8_t> payload, TimePoint now, Joined& out);
  // The same, the packet in one piece.
  std::optional<std::vector<std::uint8_t>> ingest(std::span<const std::uint8_t> payload, TimePoint now);

  // A datagram may be read straight to where the next chunk of the set the last fragment went to belongs, before
  // anyone knows whether it is that chunk: `next_chunk_spot` is that place, with at least `room` bytes free from
  // it and at least `lead` bytes of the set's own chunks just before it (the caller reads the datagram's headers
  // onto those, then puts them back). Null when that set is gone, completed, out of order, or has not got that
  // much room and lead.
  std::uint8_t* next_chunk_spot(std::size_t lead, std::size_t room);
  // Takes the `chunk_len` bytes at next_chunk_spot() as fragment `index` of `count` of packet `msg_id`, arrived
  // at `now`, when it is that set's next chunk in order and ingest_parts would store it there: true, and the
  // joined packet in `out` when it completed the set (`completed`). False, with nothing changed, in every other
  // case (the caller then hands the fragment to ingest_parts).
  bool take_at_spot(std::uint32_t msg_id, std::uint8_t count, std::uint8_t index, std::size_t chunk_len, TimePoint now,
                    Joined& out, bool& completed);

  std::size_t sets() const { return sets_.size(); }
  // Chunk bytes held over all sets.
  std::size_t bytes_held() const { return held_; }
  bool contains(std::uint32_t msg_id) const { return sets_.contains(msg_id); }

 private:
  // Appends `n` chunk bytes to the set (the caller writes them), growing its buffer when needed.
  std::uint8_t* append(FragRx& set, std::size_t n, std::size_t count);
  // Completes `set`, whose last chunk was just stored, into `out`, and removes it.
  void complete(FragRx& set, std::uint32_t msg_id, Joined& out);
  void remove(std::unordered_map<std::uint32_t, FragRx>::iterator it);
  void remove(std::uint32_t msg_id);

  std::unordered_map<std::uint32_t, FragRx> sets_;
  // The set the last fragment went to (fragments of one packet come in a row); null when it was removed.
  FragRx* last_set_ = nullptr;
  std::uint32_t last_id_ = 0;
  std::size_t held_ = 0;
  TimePoint next_expiry_ = TimePoint::max();  // no set expires before
};

}  // namespace korvel::p2p
