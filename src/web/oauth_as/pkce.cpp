// The S256 check of a PKCE code verifier against the stored challenge.
#include "web/oauth_as/endpoints.hpp"
#include "web/oauth_ostrum/oauth_client.hpp"

namespace quorlan_mcp::web::oauth_as {

bool verify_pkce_s256(std::string_view code_verifier, std::string_view code_challenge) {
  const std::string expected = oauth_ostrum::pkce_s256_challenge(code_verifier);
  if (expected.size() != code_challenge.size()) return false;
  // Every byte is looked at, whatever differs first.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    difference |= static_cast<unsigned char>(expected[i] ^ code_challenge[i]);
  return difference == 0;
}

}  // namespace quorlan_mcp::web::oauth_as
