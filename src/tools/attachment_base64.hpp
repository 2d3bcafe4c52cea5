#pragma once
// Standard base64 (alphabet A-Z a-z 0-9 + /, "=" padding) for attachment contents:
// a plain encoder and a strict decoder that accepts only the canonical form.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace quorlan_mcp::tools::attachments {

// Padded to a multiple of four characters, no line breaks.
std::string base64_encode(std::string_view bytes);

// Checks `text` without decoding it and yields the number of bytes it decodes to.
// Refused: any byte outside the alphabet ("Invalid symbol {byte}, offset {offset}."),
// a final group of a single symbol ("Invalid input length: {}"), missing or extra
// padding ("Invalid padding"), and a last symbol whose unused bits are not zero
// ("Invalid last symbol {byte}, offset {offset}."). White space is not skipped; the
// empty text is valid and decodes to nothing.
std::expected<std::size_t, std::string> base64_decoded_size(std::string_view text);

// The bytes of `text`, refused as base64_decoded_size refuses it.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace quorlan_mcp::tools::attachments
