#pragma once
// Institution passwords are stored as salted, slow hashes:
//   "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>"
// (PBKDF2-HMAC-SHA256, 16-byte random salt, 32-byte hash, lower-case hex).
// A stored password that is not in this form is clear text from before the
// hashing; it still logs in and is then replaced by its hash.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

inline constexpr int kPasswordHashIterations = 60000;

/// Hashes a password with a fresh random salt. Throws std::runtime_error when
/// the random generator or the key derivation fails.
std::string hashPassword(std::string_view plain);

/// Same, with a given iteration count (at least 1000); for tests and for
/// raising the cost later.
std::string hashPassword(std::string_view plain, int iterations);

/// True when the text has the complete hash form above: the prefix, an
/// iteration count from 1000 to 10 000 000, a salt of 8 to 64 bytes and a
/// 32-byte hash, all hex digits valid.
bool isPasswordHash(std::string_view stored);

/// Checks a typed password against the stored value in constant time
/// (with respect to the contents). A stored hash is recomputed with its own
/// salt and iteration count; a stored value that is not a hash is compared
/// as clear text.
bool verifyPassword(std::string_view stored, std::string_view typed);

// The login is proved to the server, which never sends the stored hash:
// it answers with a challenge "challenge$<iterations>$<salt hex>$<nonce hex>"
// (the stored hash's own salt and count, a fresh random nonce), and the
// workstation answers with the proof, the HMAC-SHA256 of the nonce under
// the key PBKDF2 derives from the typed password (lower-case hex).

/// A challenge for a stored hash with a fresh 16-byte nonce; nonceHex gets
/// the nonce. Throws std::invalid_argument when stored is not a hash.
std::string makeChallenge(std::string_view storedHash, std::string &nonceHex);

/// True when the text has the challenge form.
bool isChallenge(std::string_view text);

/// The proof of a typed password for a challenge; empty when the text is
/// not a challenge.
std::string proveChallenge(std::string_view challenge, std::string_view typed);

/// The key a typed password gives under a challenge's salt and iteration
/// count, kept in memory (never the password) so that a connection made
/// again can prove the same login to a later challenge.
struct LoginKey {
    int iterations = 0;
    std::vector<unsigned char> salt, key;
};
/// The key for a challenge; none when the text is not a challenge.
std::optional<LoginKey> loginKey(std::string_view challenge, std::string_view typed);
/// The proof of a challenge with a kept key; empty when the challenge is
/// not one, or is for another salt or count (the password was changed).
std::string proveWithKey(std::string_view challenge, const LoginKey &key);

/// Checks a proof against the stored hash and the nonce sent, in constant
/// time; false for anything malformed.
bool checkProof(std::string_view storedHash, std::string_view nonceHex, std::string_view proofHex);

} // namespace common
