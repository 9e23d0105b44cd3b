#pragma once

// The client app's side of the session messages: it encodes every client message and decodes every server
// message, written apart from the agent's own codecs so that each checks the other.

#include <cstdint>
#include <optional>

#include "korvel-agent/wire/client_messages.hpp"
#include "korvel-agent/wire/protocol.hpp"
#include "korvel-agent/wire/server_messages.hpp"
#include "testing/noise_initiator.hpp"

namespace korvel::testing {

using core::ClientMessage;
using core::ServerMessage;

// Which of the accepted MessagePack shapes the encoder writes.
struct ClientEncoding {
  enum class Variant : std::uint8_t { Name, Index };
  enum class Record : std::uint8_t { Array, MapByName, MapByIndex };

  Variant variant = Variant::Name;  // the variant (and direction enum) key: its name or its index
  Record record = Record::Array;    // struct contents and nested records
  bool bare_units = false;          // unit variants as a lone name or index instead of {name: nil}
  bool f64 = false;                 // floats as float 64 instead of float 32
  bool bin_strings = false;         // strings as bin instead of str
};

// The MessagePack payload of a client message. Defaulted fields at their default are still written.
Bytes encode_client_payload(const ClientMessage& message, const ClientEncoding& encoding = {});
// The plaintext frame: the message's type byte and its payload (with room to be sealed in place).
core::Frame client_frame(const ClientMessage& message, const ClientEncoding& encoding = {});

// Decodes a server message as the app does: the exact shape the agent writes (positional arrays,
// AgentHello as a map in field order, FrameFull data as bin, other byte strings as arrays of integers),
// checked against the frame's type byte.
core::Expected<ServerMessage> decode_server_payload(std::uint8_t msg_type, core::ByteView payload);
core::Expected<ServerMessage> decode_server_frame(const core::Frame& frame);

// A client message sealed for the wire on the app's "tcp" or "udp" sending channel.
core::Buffer seal_client_message(ClientChannels& channels, const ClientMessage& message, bool udp = false,
                                 std::optional<std::uint64_t> dedup_id = std::nullopt,
                                 const ClientEncoding& encoding = {});
// Opens a wire unit from the agent (trying the "tcp" channel, then "udp") and decodes its message.
core::Expected<ServerMessage> open_server_message(ClientChannels& channels, core::ByteView wire);

}  // namespace korvel::testing
