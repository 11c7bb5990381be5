/*
 * Reads minisign public keys and signatures and checks a package's hash against them with
 * libsodium. Both parsers turn the text into lines, decode the Base64 ones and cut fixed byte
 * ranges out of them. The caller feeds the package through Blake2b512 and hands the finished hash,
 * with the parsed key and signature, to verify_minisign, which checks the package first and the
 * trusted comment second.
 */
#include "updates/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace qv {
namespace {

// Blake2b512 reaches libsodium's state through a cast of its own state_ buffer, so the build stops
// should that state ever need more than 384 bytes.
static_assert(sizeof(crypto_generichash_state) <= 384);

bool sodium_ready() {
    // The static runs sodium_init once, even with several threads. It returns 1 when the library
    // was already initialised, so only a negative result is a failure.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::optional<std::string> from_base64(std::string_view text) {
    // Decoded bytes are fewer than their Base64 characters, so the text's own length is enough
    // room; the string is cut to the real length afterwards. Line breaks are skipped, and since no
    // end pointer is passed, other stray characters make the decoding fail.
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), "\r\n", &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

// Gives "a" and "b" for "a\r\nb\n", with no empty line after the last newline. The views point
// into the given text, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The file's text: as given when it starts with the comment line, else
// decoded from Base64.
std::optional<std::string> file_text(std::string_view text) {
    if (text.rfind("untrusted comment:", 0) == 0) {
        return std::string(text);
    }
    // The decoded text has to begin with the comment line as well, so unrelated Base64 is refused
    // here.
    auto decoded = from_base64(text);
    if (!decoded || decoded->rfind("untrusted comment:", 0) != 0) {
        return std::nullopt;
    }
    return decoded;
}

template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, std::string_view bytes) {
    // Reads N bytes without looking at the length, so callers must check the size first, as both
    // parsers do.
    std::memcpy(out.data(), bytes.data(), N);
}

}  // namespace

Result<MinisignKey> parse_minisign_key(std::string_view text) {
    const auto file = file_text(text);
    if (!file) {
        return fail("the public key is not a minisign public key");
    }
    const auto lines = lines_of(*file);
    if (lines.size() < 2) {
        return fail("the public key has no key line");
    }
    const auto key = from_base64(lines[1]);
    // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which gives the
    // offsets 2 and 10 below.
    if (!key || key->size() != 42 || key->compare(0, 2, "Ed") != 0) {
        return fail("the public key line is not an Ed25519 key");
    }
    MinisignKey out;
    copy_to(out.key_id, std::string_view(*key).substr(2, 8));
    copy_to(out.public_key, std::string_view(*key).substr(10, 32));
    return out;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
    const auto file = file_text(text);
    if (!file) {
        return fail("the signature is not a minisign signature");
    }
    const auto lines = lines_of(*file);
    // The four lines are the untrusted comment, the signature, the trusted comment and the global
    // signature.
    if (lines.size() < 4) {
        return fail("the signature is incomplete");
    }
    const auto sig = from_base64(lines[1]);
    // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
    if (!sig || sig->size() != 74) {
        return fail("the signature line cannot be read");
    }
    if (sig->compare(0, 2, "ED") != 0) {
        // The legacy form signs the whole file, which would have to be held
        // in memory; our packages are always signed prehashed.
        return fail("the signature is not of the prehashed form");
    }
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (lines[2].rfind(kTrusted, 0) != 0) {
        return fail("the signature has no trusted comment");
    }
    const auto global = from_base64(lines[3]);
    if (!global || global->size() != 64) {
        return fail("the global signature cannot be read");
    }
    MinisignSignature out;
    copy_to(out.key_id, std::string_view(*sig).substr(2, 8));
    copy_to(out.signature, std::string_view(*sig).substr(10, 64));
    // Kept without its prefix, because the global signature covers only the text after it.
    out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    copy_to(out.global_signature, *global);
    return out;
}

Blake2b512::Blake2b512() {
    (void)sodium_ready();
    // No key and a 64-byte result; finish must ask for the same length. libsodium is initialised
    // before its first use here.
    crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_.data()), nullptr, 0,
                            64);
}

// May be called with pieces of any size: only the bytes and their order affect the hash, so a
// large file need not be held in memory.
void Blake2b512::update(std::string_view bytes) {
    crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_.data()),
                              reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::array<std::uint8_t, 64> Blake2b512::finish() {
    std::array<std::uint8_t, 64> out{};
    // Ends the hash state, so finish is called once, after the last update.
    crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_.data()), out.data(),
                             out.size());
    return out;
}

Result<void> verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                             const std::array<std::uint8_t, 64>& file_hash) {
    if (!sodium_ready()) {
        return fail("the signature library cannot start");
    }
    // Gives a clearer message for a wrong key; the id itself proves nothing, and the two checks
    // below decide.
    if (sig.key_id != key.key_id) {
        return fail("the package is signed with another key");
    }
    // The signed message is the 64-byte hash, not the file, so file_hash must cover the whole
    // package in order.
    if (crypto_sign_verify_detached(sig.signature.data(), file_hash.data(), file_hash.size(),
                                    key.public_key.data()) != 0) {
        return fail("the package's signature does not match");
    }
    // The global signature is made over the 64 signature bytes followed by the trusted comment,
    // which ties the comment to this one signature. A comment of 20 bytes makes a message of 84.
    std::string signed_comment(reinterpret_cast<const char*>(sig.signature.data()),
                               sig.signature.size());
    signed_comment += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key.public_key.data()) != 0) {
        return fail("the signature's trusted comment does not match");
    }
    return {};
}

}  // namespace qv
