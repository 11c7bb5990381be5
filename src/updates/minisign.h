// Signatures in the minisign format, checked with libsodium: Ed25519 over
// the BLAKE2b-512 hash of the file (the prehashed form), the key id of the
// signature matched against the key's, and the global signature over the
// signature and its trusted comment checked too.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv {

struct MinisignKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};  // over the file's BLAKE2b-512 hash
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};  // over signature + trusted comment
};

// A public key file's text ("untrusted comment: ..." then the key line), or
// that text in Base64 as the configuration holds it.
Result<MinisignKey> parse_minisign_key(std::string_view text);

// A signature file's text (four lines), or that text in Base64 as the
// update manifest holds it. Only the prehashed form is accepted.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Incremental BLAKE2b-512 of a file being downloaded.
class Blake2b512 {
  public:
    Blake2b512();
    void update(std::string_view bytes);
    std::array<std::uint8_t, 64> finish();

  private:
    alignas(64) std::array<std::uint8_t, 384> state_{};
};

// Whether the signature, made with `key`, covers the file with this hash.
Result<void> verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                             const std::array<std::uint8_t, 64>& file_hash);

}  // namespace qv
