#pragma once
// SHA-384 (FIPS 180-4): the checksum of migration texts.
#include <array>
#include <cstdint>
#include <string_view>

namespace quorlan_mcp::db {

using Sha384Digest = std::array<std::uint8_t, 48>;

Sha384Digest sha384(std::string_view data);

}  // namespace quorlan_mcp::db
