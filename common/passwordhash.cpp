/*
 * Hashes passwords with PBKDF2-HMAC-SHA256 into a four-part "$"-separated text, checks typed
 * passwords against it, and runs a challenge-response login in which the proof is an HMAC of a
 * random nonce under the derived key. parse is the one reader of the stored form and applies all
 * its limits; parseChallenge reuses it by rewriting a challenge into hash form. derive and hmacHex
 * do the OpenSSL work and throw std::runtime_error when it fails, and secrets are compared with
 * CRYPTO_memcmp.
 */
#include "common/passwordhash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <charconv>
#include <optional>
#include <stdexcept>
#include <vector>

namespace common {

namespace {

constexpr std::string_view kPrefix = "pbkdf2-sha256";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
// Counts outside this range are refused both when hashing and when reading a stored value, which
// bounds the work one stored text can ask for.
constexpr int kMinIterations = 1000;
constexpr int kMaxIterations = 10'000'000;

std::string toHex(const std::vector<unsigned char> &bytes)
{
    // Lower-case hex, two digits per byte, high nibble first.
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

// Both letter cases are read; an odd length or any other character gives nothing, and an empty
// text gives an empty vector.
std::optional<std::vector<unsigned char>> fromHex(std::string_view hex)
{
    if (hex.size() % 2 != 0)
        return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<unsigned char> out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return out;
}

struct ParsedHash {
    int iterations = 0;
    std::vector<unsigned char> salt;
    std::vector<unsigned char> hash;
};

std::optional<ParsedHash> parse(std::string_view stored)
{
    // prefix $ iterations $ salt $ hash
    std::string_view parts[4];
    std::size_t n = 0, start = 0;
    // The loop runs one past the end so that the last part is taken at i == size. A fifth '$'
    // fails at once, so "a$b$c$d$e" fails as "a$b$c" does; empty parts are kept and fail the later
    // checks.
    for (std::size_t i = 0; i <= stored.size(); ++i) {
        if (i == stored.size() || stored[i] == '$') {
            if (n == 4)
                return std::nullopt;
            parts[n++] = stored.substr(start, i - start);
            start = i + 1;
        }
    }
    if (n != 4 || parts[0] != kPrefix)
        return std::nullopt;
    ParsedHash p;
    const auto &it = parts[1];
    // At most 8 characters and no leading zero, so each count has one text form: "01000" is
    // refused although it reads as 1000, and from_chars refuses a sign.
    if (it.empty() || it.size() > 8 || it[0] == '0')
        return std::nullopt;
    auto [ptr, ec] = std::from_chars(it.data(), it.data() + it.size(), p.iterations);
    if (ec != std::errc() || ptr != it.data() + it.size() || p.iterations < kMinIterations
        || p.iterations > kMaxIterations)
        return std::nullopt;
    auto salt = fromHex(parts[2]);
    auto hash = fromHex(parts[3]);
    // A salt of 8 to 64 bytes is taken, not just the 16 hashPassword writes, but the hash must be
    // exactly 32 bytes.
    if (!salt || salt->size() < 8 || salt->size() > 64 || !hash || hash->size() != kHashBytes)
        return std::nullopt;
    p.salt = std::move(*salt);
    p.hash = std::move(*hash);
    return p;
}

std::vector<unsigned char> derive(std::string_view plain, const std::vector<unsigned char> &salt, int iterations)
{
    std::vector<unsigned char> out(kHashBytes);
    // An empty view's data() may be null, so a literal gives PBKDF2 a real pointer with length 0.
    const char *pass = plain.empty() ? "" : plain.data();
    if (PKCS5_PBKDF2_HMAC(pass, static_cast<int>(plain.size()), salt.data(), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), static_cast<int>(out.size()), out.data())
        != 1)
        throw std::runtime_error("password hashing failed (PBKDF2)");
    return out;
}

constexpr std::string_view kChallengePrefix = "challenge";
constexpr std::size_t kNonceBytes = 16;

// The challenge's parts: iterations, salt, nonce.
std::optional<ParsedHash> parseChallenge(std::string_view text, std::vector<unsigned char> &nonce)
{
    if (text.substr(0, kChallengePrefix.size()) != kChallengePrefix)
        return std::nullopt;
    // Read as a hash whose "hash" part is the nonce: the same checks apply.
    const std::string asHash = std::string(kPrefix) + std::string(text.substr(kChallengePrefix.size()));
    const size_t last = asHash.rfind('$');
    if (last == std::string::npos)
        return std::nullopt;
    auto n = fromHex(std::string_view(asHash).substr(last + 1));
    if (!n || n->size() != kNonceBytes)
        return std::nullopt;
    auto p = parse(asHash.substr(0, last + 1) + std::string(kHashBytes * 2, '0'));
    if (!p)
        return std::nullopt;
    nonce = std::move(*n);
    return p;
}

std::string hmacHex(const std::vector<unsigned char> &key, const std::vector<unsigned char> &message)
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), mac, &len))
        throw std::runtime_error("login proof failed (HMAC)");
    // SHA-256 gives 32 bytes, so the proof is 64 hex digits.
    return toHex(std::vector<unsigned char>(mac, mac + len));
}

} // namespace

std::string makeChallenge(std::string_view storedHash, std::string &nonceHex)
{
    // Only the stored count and salt go into the challenge, never the hash; the caller keeps
    // nonceHex for checkProof.
    auto p = parse(storedHash);
    if (!p)
        throw std::invalid_argument("a login challenge needs a stored password hash");
    std::vector<unsigned char> nonce(kNonceBytes);
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
        throw std::runtime_error("no random bytes for the login challenge");
    nonceHex = toHex(nonce);
    return std::string(kChallengePrefix) + "$" + std::to_string(p->iterations) + "$" + toHex(p->salt) + "$" + nonceHex;
}

bool isChallenge(std::string_view text)
{
    std::vector<unsigned char> nonce;
    return parseChallenge(text, nonce).has_value();
}

std::string proveChallenge(std::string_view challenge, std::string_view typed)
{
    std::vector<unsigned char> nonce;
    auto p = parseChallenge(challenge, nonce);
    if (!p)
        return {};
    // With the right password derive gives the same 32 bytes as the stored hash part, so this HMAC
    // equals the one checkProof computes.
    return hmacHex(derive(typed, p->salt, p->iterations), nonce);
}

std::optional<LoginKey> loginKey(std::string_view challenge, std::string_view typed)
{
    std::vector<unsigned char> nonce;
    auto p = parseChallenge(challenge, nonce);
    if (!p)
        return std::nullopt;
    return LoginKey{p->iterations, p->salt, derive(typed, p->salt, p->iterations)};
}

std::string proveWithKey(std::string_view challenge, const LoginKey &key)
{
    std::vector<unsigned char> nonce;
    auto p = parseChallenge(challenge, nonce);
    // An empty result tells the caller the kept key no longer fits and must be derived again from
    // a typed password.
    if (!p || p->iterations != key.iterations || p->salt != key.salt)
        return {};
    return hmacHex(key.key, nonce);
}

bool checkProof(std::string_view storedHash, std::string_view nonceHex, std::string_view proofHex)
{
    auto p = parse(storedHash);
    auto nonce = fromHex(nonceHex);
    // The length must be 64 before the compare, since CRYPTO_memcmp reads as many bytes of
    // proofHex as expected has; upper-case hex fails because hmacHex writes lower case.
    if (!p || !nonce || nonce->size() != kNonceBytes || proofHex.size() != 64)
        return false;
    const std::string expected = hmacHex(p->hash, *nonce);
    return CRYPTO_memcmp(expected.data(), proofHex.data(), expected.size()) == 0;
}

std::string hashPassword(std::string_view plain)
{
    return hashPassword(plain, kPasswordHashIterations);
}

std::string hashPassword(std::string_view plain, int iterations)
{
    if (iterations < kMinIterations || iterations > kMaxIterations)
        throw std::invalid_argument("password hash iteration count out of range");
    std::vector<unsigned char> salt(kSaltBytes);
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
        throw std::runtime_error("no random bytes for the password salt");
    auto hash = derive(plain, salt, iterations);
    return std::string(kPrefix) + "$" + std::to_string(iterations) + "$" + toHex(salt) + "$" + toHex(hash);
}

bool isPasswordHash(std::string_view stored)
{
    return parse(stored).has_value();
}

bool verifyPassword(std::string_view stored, std::string_view typed)
{
    // The typed password is derived with the stored salt and count, and all 32 bytes are compared
    // whatever they hold.
    if (auto p = parse(stored)) {
        auto hash = derive(typed, p->salt, p->iterations);
        return CRYPTO_memcmp(hash.data(), p->hash.data(), kHashBytes) == 0;
    }
    // Clear text: compare digests so that the time depends on neither the
    // contents nor the length of the stored value.
    unsigned char a[EVP_MAX_MD_SIZE], b[EVP_MAX_MD_SIZE];
    unsigned int la = 0, lb = 0;
    if (EVP_Digest(stored.data(), stored.size(), a, &la, EVP_sha256(), nullptr) != 1
        || EVP_Digest(typed.data(), typed.size(), b, &lb, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("password comparison failed (SHA-256)");
    // SHA-256 digests are both 32 bytes; the length test only guards the compare.
    return la == lb && CRYPTO_memcmp(a, b, la) == 0;
}

} // namespace common
