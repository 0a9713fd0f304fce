// SPDX-License-Identifier: GPL-3.0-or-later
// Reads the packet headers at the start of a binary OpenPGP message, without any key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace keyfern {

// Reads up to n bytes into the buffer; returns how many were read (0 at the end or on error).
using ByteReader = std::function<std::size_t(std::uint8_t* buf, std::size_t n)>;

// A public-key encrypted session key packet (version 3): its 64-bit recipient key ID and
// where those 8 bytes stand in the message.
struct SessionKeyPacket {
  std::uint64_t keyId = 0;
  std::uint64_t keyIdOffset = 0;
};

// The public-key encrypted session key packets (version 3), in order. Reads packets until the first encrypted data packet (tags 9, 18, 20), the end,
// or a packet that cannot be parsed; other packets are passed over. Key ID 0 stands for a
// hidden recipient.
std::vector<SessionKeyPacket> ScanSessionKeyPackets(const ByteReader& read);

}  // namespace keyfern
