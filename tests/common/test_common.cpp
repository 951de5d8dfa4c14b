/*
 * Checks the shared helpers with GoogleTest: GBK and UTF-16 text conversion, number and date
 * formatting and parsing, case-insensitive INI reading, region code scrambling, password hashing
 * with login challenges, and money amounts held as whole fen. Each test feeds literal inputs to
 * free functions or small classes and compares exact outputs. Each test builds its own values, so
 * no state passes from one test to the next. The case tables double as a record of edge behaviour:
 * rounding direction, range limits, and malformed or unconvertible text.
 */
#include "common/codepage.h"
#include "common/format.h"
#include "common/money.h"
#include "common/inifile.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>

using namespace common;

TEST(CodePage, RoundTripsChineseThroughGbk)
{
    const std::string utf8 = "柘岭县农村合作医疗 abc 123";
    std::string gbk = utf8ToGbk(utf8);
    // Nine Chinese characters at two GBK bytes each, plus eight ASCII bytes for " abc 123".
    EXPECT_EQ(gbk.size(), 9 * 2 + 8u);
    EXPECT_EQ(gbkToUtf8(gbk), utf8);
    // 中 is D6 D0 in GBK.
    EXPECT_EQ(utf8ToGbk("中"), std::string("\xD6\xD0"));
}

TEST(CodePage, UnconvertibleTextIsAnErrorNotMangled)
{
    // A character with no GBK form and a cut-off UTF-8 sequence both throw CodePageError instead
    // of being replaced.
    EXPECT_THROW(utf8ToGbk("emoji \xF0\x9F\x98\x80"), CodePageError);
    EXPECT_THROW(utf8ToGbk("bad \xC3"), CodePageError);
    EXPECT_THROW(gbkToUtf8("\xD6"), CodePageError); // a lead byte without trail
    try {
        utf8ToGbk("ab\xF0\x9F\x98\x80");
        FAIL();
    } catch (const CodePageError &e) {
        // The message gives the byte offset of the bad sequence, which starts after "ab", at byte
        // 2.
        EXPECT_NE(std::string(e.what()).find("byte 2"), std::string::npos) << e.what();
    }
}

TEST(CodePage, TruncatesToGbkBytesWithoutHalfCharacters)
{
    struct Case {
        const char *in;
        size_t max;
        const char *out;
    } cases[] = {
        {"阿莫西林胶囊阿莫西林胶囊阿莫西林", 30, "阿莫西林胶囊阿莫西林胶囊阿莫西"}, // 16 chars -> 15
        {"12345678901", 10, "1234567890"},
        {"a阿", 2, "a"}, // the half character is left out
        {"a阿", 3, "a阿"},
        {"", 5, ""},
    };
    // Cases: 16 characters are 32 bytes, so a limit of 30 keeps 15. For "a阿", a limit of 2 cannot
    // hold the 3 bytes, so the whole second character is dropped rather than split.
    for (const auto &c : cases)
        EXPECT_EQ(truncateToGbkBytes(c.in, c.max), c.out) << c.in << " / " << c.max;
}

TEST(CodePage, Utf16RoundTrip)
{
    const std::string s = "药品 A \xF0\x9F\x98\x80";
    std::u16string w = utf8ToUtf16(s);
    EXPECT_EQ(w.size(), 7u); // two Chinese, space, A, space, surrogate pair
    EXPECT_EQ(utf16ToUtf8(w), s);
    // A lone high surrogate cannot become UTF-8 and throws.
    EXPECT_THROW(utf16ToUtf8(std::u16string(1, char16_t(0xD800))), CodePageError);
}

TEST(Format, GeneralAndFixed)
{
    struct Case {
        double v;
        const char *general;
        const char *fixed;
    } cases[] = {
        {0, "0", "0.00"},
        {12.5, "12.5", "12.50"},
        {-3.0, "-3", "-3.00"},
        {0.125, "0.125", "0.13"},  // half away from zero
        {-0.125, "-0.125", "-0.13"},
        {1.005, "1.005", "1.00"},  // binary value is just below 1.005
        {123456789012345.0, "123456789012345", "123456789012345.00"},
        {1e20, "1E20", "100000000000000000000.00"},
        {0.0001, "0.0001", "0.00"},
        {0.00001, "1E-5", "0.00"},
        {0.1 + 0.2, "0.3", "0.30"},
        {-0.001, "-0.001", "0.00"},
    };
    // formatGeneral writes the shortest text and switches to a capital-E exponent with no plus
    // sign, as for 1E20 and 1E-5. formatFixed2 rounds the binary value half away from zero: 0.125
    // is exact and rounds up, 1.005 is stored just below and rounds down, and -0.001 gives "0.00"
    // without a minus sign.
    for (const auto &c : cases) {
        EXPECT_EQ(formatGeneral(c.v), c.general) << c.v;
        EXPECT_EQ(formatFixed2(c.v), c.fixed) << c.v;
    }
}

TEST(Format, ParseNumbers)
{
    // parseNumber trims blanks and accepts a leading point. Trailing characters and "inf" make it
    // return no value.
    EXPECT_EQ(parseNumber(" 12.5 "), 12.5);
    EXPECT_EQ(parseNumber(".25"), 0.25);
    EXPECT_FALSE(parseNumber(""));
    EXPECT_FALSE(parseNumber("12a"));
    EXPECT_FALSE(parseNumber("inf"));
    EXPECT_EQ(parseInt("8009"), 8009);
    // parseInt refuses fractions, empty text, and values too large for its result instead of
    // wrapping them.
    EXPECT_FALSE(parseInt("80.5"));
    EXPECT_FALSE(parseInt(""));
    EXPECT_FALSE(parseInt("99999999999"));
}

TEST(Format, DatesAndOleDays)
{
    // Dates must be zero-padded, exist on the calendar, and use 'T' between date and time.
    // Fractional seconds are cut to milliseconds.
    auto dt = parseDateTime("2026-12-13");
    ASSERT_TRUE(dt);
    EXPECT_EQ(formatDate(dt->date), "2026-12-13");
    // The OLE day 0 is 1899-12-30, so 1900-01-01 is day 2 and noon adds 0.5.
    EXPECT_EQ(toOleDate(DateTime{{1899, 12, 30}}), 0.0);
    EXPECT_EQ(toOleDate(DateTime{{1900, 1, 1}}), 2.0);
    EXPECT_DOUBLE_EQ(toOleDate(DateTime{{2000, 1, 1}, 12, 0, 0, 0}), 36526.5);
    auto back = fromOleDate(36526.5);
    EXPECT_EQ(back.date, (Date{2000, 1, 1}));
    EXPECT_EQ(back.hour, 12);
    auto t = parseDateTime("2026-01-02T03:04:05.123000000");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->millisecond, 123);
    EXPECT_FALSE(parseDateTime("2026-02-30"));
    EXPECT_FALSE(parseDateTime("2026-1-2"));
    EXPECT_FALSE(parseDateTime("2026-01-02X03:04"));
}

TEST(IniFile, CaseInsensitiveSectionsAndKeys)
{
    IniFile ini;
    // Sections and keys match regardless of case. Values are trimmed, CRLF line ends and ';'
    // comment lines are handled, and readString's third argument is the default.
    ini.parse("; comment\r\n[DATABASE]\r\nservername = 10.0.0.7 \r\nPASSWORD=8009\r\n[other]\r\nx=1\r\n");
    EXPECT_EQ(ini.readString("Database", "ServerName"), "10.0.0.7");
    EXPECT_EQ(ini.readString("database", "Password"), "8009");
    EXPECT_EQ(ini.readString("Database", "DatabaseName", "none"), "none");
    EXPECT_FALSE(ini.value("Missing", "x"));
    EXPECT_EQ(ini.readString("OTHER", "X"), "1");
}

TEST(IniFile, MissingFileLoadsEmptyWithError)
{
    IniFile ini;
    // A missing file makes load return false and set errorString, leaving an empty store whose
    // reads give empty strings.
    EXPECT_FALSE(ini.load("/nonexistent/QVCONFIG.ini"));
    EXPECT_FALSE(ini.errorString().empty());
    EXPECT_EQ(ini.readString("Database", "ServerName"), "");
}

// ---------------------------------------------------------------- region code

#include "common/passwordhash.h"
#include "common/regioncode.h"

TEST(RegionCode, DescramblesPerTheClientsRules)
{
    using namespace std::string_literals;
    struct Case {
        const char *hex;
        const char *key;
        std::optional<std::string> plain;
        const char *why;
    } cases[] = {
        {"0000", "ABCDEF", "A", "two pairs give one character (0x41 ^ 0 - 0)"},
        {"000000", "ABCDEF", "AB", "three pairs give two characters"},
        {"0000000000000000", "ABCDEF", "ABCDEFA", "the 7th character uses the 1st key character again"},
        {"00000000000000000000000000", "AB", "ABABABABABAB", "a short key cycles too"},
        {"4100", "ABCDEF", "\xFF", "b equal to prev gives 255, not 0"},
        {"5000", "ABCDEF", "\xF0", "b below prev wraps with 255: 0x41 + 255 - 0x50"},
        {"FF41", "ABCDEF", "\0"s, "prev 255 and b 0 give code 0"},
        {"ff41", "ABCDEF", "\0"s, "lower-case hex digits"},
        {"004B", "ABCDEF", "\x0A"s, "0x4B ^ 0x41 = 0x0A, minus prev 0"},
        {"", "ABCDEF", std::nullopt, "empty text"},
        {"00", "ABCDEF", std::nullopt, "one pair is not enough"},
        {"000", "ABCDEF", std::nullopt, "odd number of digits"},
        {"00G0", "ABCDEF", std::nullopt, "not a hex digit"},
        {" 0000", "ABCDEF", std::nullopt, "a blank is not trimmed away"},
        {"0000 ", "ABCDEF", std::nullopt, "trailing blank"},
        {"0x00", "ABCDEF", std::nullopt, "no prefix"},
        {"0000", "", std::nullopt, "empty key"},
    };
    // Each hex text with its key must descramble to the expected text, or to nullopt when the
    // input is malformed.
    for (const auto &c : cases)
        EXPECT_EQ(common::descrambleRegionCode(c.hex, c.key), c.plain) << c.hex << ": " << c.why;
}

TEST(RegionCode, ScramblingIsTheInverse)
{
    const std::string keys[] = {std::string(common::kDefaultRegionKey), "ABCDEF", "k", "\xB4\xFA\xC2\xEB\xD2\xBB"};
    const std::string plains[] = {"439901", "5", "110105001", "43990110120100012345", "\xFF\x01\x80 z"};
    for (const auto &key : keys)
        for (const auto &plain : plains)
            for (int seed : {0, 1, 0x41, 0xA5, 0xFE, 0xFF}) {
                // Scrambled output is two upper-case hex digits per character plus one leading
                // pair holding the seed, so the length is 2 × (n + 1).
                std::string hex = common::scrambleRegionCode(plain, key, static_cast<std::uint8_t>(seed));
                EXPECT_EQ(hex.size(), 2 * (plain.size() + 1));
                EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << hex;
                EXPECT_EQ(common::descrambleRegionCode(hex, key), plain) << plain << " seed " << seed;
            }
    // Every character code 1..255 after every previous value.
    for (int prev = 0; prev < 256; ++prev)
        for (int c = 1; c < 256; ++c) {
            std::string plain(1, static_cast<char>(c));
            std::string hex = common::scrambleRegionCode(plain, "ABCDEF", static_cast<std::uint8_t>(prev));
            ASSERT_EQ(common::descrambleRegionCode(hex, "ABCDEF"), plain) << prev << " " << c;
        }
    // Deterministic, and the seed shows in the first pair only.
    EXPECT_EQ(common::scrambleRegionCode("439901", "ABCDEF", 7), common::scrambleRegionCode("439901", "ABCDEF", 7));
    // The seed appears unchanged as the first pair: 7 gives "07".
    EXPECT_EQ(common::scrambleRegionCode("439901", "ABCDEF", 7).substr(0, 2), "07");
    EXPECT_EQ(common::kDefaultRegionKey.size(), 6u);
    // An empty key and a text containing NUL both throw invalid_argument.
    EXPECT_THROW(common::scrambleRegionCode("43", ""), std::invalid_argument);
    EXPECT_THROW(common::scrambleRegionCode(std::string("4\0" "3", 3), "ABCDEF"), std::invalid_argument);
}

// ---------------------------------------------------------------- password hash

// The login's challenge carries the stored hash's salt and count and a
// fresh nonce, never the hash; only the right password proves it, and only
// for the nonce it was made for.
TEST(PasswordHash, ChallengesAreProvedByThePasswordAlone)
{
    // 1000 iterations keep the test quick. makeChallenge fills the nonce through its second
    // argument, so two challenges from one stored hash carry different nonces.
    const std::string stored = common::hashPassword("密码 123", 1000);
    std::string nonce, otherNonce;
    const std::string challenge = common::makeChallenge(stored, nonce);
    const std::string other = common::makeChallenge(stored, otherNonce);
    EXPECT_TRUE(common::isChallenge(challenge));
    EXPECT_NE(nonce, otherNonce);
    // The hash is the part after the last '$', and it must not appear in the challenge.
    EXPECT_EQ(challenge.find(stored.substr(stored.rfind('$') + 1)), std::string::npos); // no hash in it
    const std::string proof = common::proveChallenge(challenge, "密码 123");
    EXPECT_EQ(proof.size(), 64u);
    struct Case {
        const char *what;
        std::string nonce, proof;
        bool holds;
    };
    const Case cases[] = {
        {"the right password", nonce, proof, true},
        {"a wrong password", nonce, common::proveChallenge(challenge, "密码 12"), false},
        {"a proof for another challenge", nonce, common::proveChallenge(other, "密码 123"), false},
        {"a proof replayed for another nonce", otherNonce, proof, false},
        {"an empty proof", nonce, "", false},
        {"the proof in capitals", nonce, [&] {
             std::string p = proof;
             for (char &c : p)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return p;
         }(), proof.find_first_of("abcdef") == std::string::npos},
    };
    for (const Case &c : cases)
        EXPECT_EQ(common::checkProof(stored, c.nonce, c.proof), c.holds) << c.what;
    EXPECT_FALSE(common::checkProof("secret", nonce, proof)); // not a hash
    // proveChallenge returns empty for input that is not a challenge, and makeChallenge throws for
    // a stored value that is not a hash.
    EXPECT_TRUE(common::proveChallenge(stored, "密码 123").empty()); // a hash is no challenge
    EXPECT_FALSE(common::isChallenge("challenge$1000$" + std::string(32, 'a') + "$" + std::string(30, 'b')));
    EXPECT_THROW(common::makeChallenge("secret", nonce), std::invalid_argument);
}

TEST(PasswordHash, HashesVerifyAndTellHashesFromClearText)
{
    std::string h = common::hashPassword("密码 123");
    // Default form: scheme, iteration count 60000, a 32-character salt, '$', and a 64-character
    // hash.
    EXPECT_EQ(h.rfind("pbkdf2-sha256$60000$", 0), 0u) << h;
    EXPECT_EQ(h.size(), std::string("pbkdf2-sha256$60000$").size() + 32 + 1 + 64);
    EXPECT_TRUE(common::isPasswordHash(h));
    EXPECT_TRUE(common::verifyPassword(h, "密码 123"));
    EXPECT_FALSE(common::verifyPassword(h, "密码 12"));
    EXPECT_FALSE(common::verifyPassword(h, ""));
    EXPECT_NE(common::hashPassword("密码 123"), h); // fresh salt each time

    std::string quick = common::hashPassword("abc", 1000);
    EXPECT_TRUE(common::verifyPassword(quick, "abc"));
    std::string tampered = quick;
    // Changing one hex digit of the hash makes verification fail.
    tampered.back() = tampered.back() == '0' ? '1' : '0';
    EXPECT_FALSE(common::verifyPassword(tampered, "abc"));
    // An iteration count as low as 10 is refused with invalid_argument.
    EXPECT_THROW(common::hashPassword("abc", 10), std::invalid_argument);

    // Stored values that are not complete hashes are clear text.
    const std::string salt(32, 'a'), hash(64, 'b');
    // Each entry breaks one rule: the scheme name, the count's range or form (a leading zero, an
    // exponent), the exact field lengths, hex digits in the salt, or an extra separator.
    const std::string notHashes[] = {
        "",
        "secret",
        "pbkdf2-sha256$60000$" + salt,
        "pbkdf2-sha1$60000$" + salt + "$" + hash,
        "pbkdf2-sha256$999$" + salt + "$" + hash,
        "pbkdf2-sha256$060000$" + salt + "$" + hash,
        "pbkdf2-sha256$99999999$" + salt + "$" + hash,
        "pbkdf2-sha256$6e4$" + salt + "$" + hash,
        "pbkdf2-sha256$60000$" + salt + "$" + hash.substr(2),
        "pbkdf2-sha256$60000$" + salt + "$" + hash + "$",
        "pbkdf2-sha256$60000$zz" + salt.substr(2) + "$" + hash,
        "pbkdf2-sha256$60000$abc$" + hash,
    };
    for (const auto &s : notHashes)
        EXPECT_FALSE(common::isPasswordHash(s)) << s;
    EXPECT_TRUE(common::isPasswordHash("pbkdf2-sha256$60000$" + salt + "$" + hash));
    // A stored value that is not a hash is compared as clear text, exactly, including case and
    // blanks.
    EXPECT_TRUE(common::verifyPassword("secret", "secret"));
    EXPECT_FALSE(common::verifyPassword("secret", "Secret"));
    EXPECT_FALSE(common::verifyPassword("secret", "secret "));
    EXPECT_TRUE(common::verifyPassword("", ""));
}

TEST(Money, ParsesDecimalsExactlyAndRoundsHalfAwayFromZero)
{
    const struct {
        const char *text;
        std::optional<long long> fen;
    } cases[] = {
        {"0", 0},           {"12", 1200},        {" 12.5 ", 1250},      {".25", 25},
        {"1.005", 101},     {"1.004", 100},      {"-1.005", -101},      {"0.005", 1},
        {"0.00499999", 0},  {"1E3", 100000},     {"1.5e-2", 2},         {"10000000.01", 1000000001},
        {"-0.001", 0},      {"1e-400", 0},       {"9999999999999.99", 999999999999999},
        {"10000000000000", std::nullopt},        {"9999999999999.995", std::nullopt},  {"-10000000000000", std::nullopt},
        {"0.995", 100},     {"", std::nullopt},    {"1..2", std::nullopt},
        {"1e", std::nullopt}, {"0x10", std::nullopt}, {"inf", std::nullopt}, {"1 2", std::nullopt},
    };
    // Money::parse works on the decimal text and never passes through a double. So "1.005" rounds
    // half away from zero to 101 fen, and "-1.005" to -101. A value beyond 9999999999999.99, even
    // one reached only by rounding, is refused.
    for (const auto &c : cases) {
        const auto m = common::Money::parse(c.text);
        ASSERT_EQ(m.has_value(), c.fen.has_value()) << c.text;
        if (m) {
            EXPECT_EQ(m->fen(), *c.fen) << c.text;
        }
    }
}

TEST(Money, StoredDoublesAreTheAmountsTheyStandFor)
{
    const struct {
        double value;
        long long fen;
    } cases[] = {
        {0.1 + 0.2, 30},  {1.4210854715202004e-14, 0}, {-9.99999999999999, -1000}, {-0.549999999999983, -55},
        {1.005, 101},     {33.33 * 3, 9999},           {42.5, 4250},                {1e12, 100000000000000},
    };
    // fromDouble rounds to the nearest fen despite binary error. So 1.005 gives 101 here, where
    // formatFixed2 wrote "1.00". NaN and out-of-range values give no value.
    for (const auto &c : cases)
        EXPECT_EQ(common::Money::fromDouble(c.value)->fen(), c.fen) << c.value;
    EXPECT_FALSE(common::Money::fromDouble(std::nan("")));
    EXPECT_FALSE(common::Money::fromDouble(1e300));
    // What a float column holds of an amount reads back as the same amount.
    for (long long fen : {1LL, 10LL, 30LL, 101LL, 4250LL, 999999999999999LL, -1234567LL})
        EXPECT_EQ(common::Money::fromDouble(common::Money::fromFen(fen).toDouble())->fen(), fen);
}

TEST(Money, TextsAndLineAmounts)
{
    using common::Money;
    const struct {
        long long fen;
        const char *fixed2, *general;
    } texts[] = {{0, "0.00", "0"}, {5, "0.05", "0.05"}, {4250, "42.50", "42.5"}, {-1000, "-10.00", "-10"},
                 {-13, "-0.13", "-0.13"}, {999999999999999, "9999999999999.99", "9999999999999.99"}};
    // fixed2 always shows two decimals; general drops trailing zeros.
    for (const auto &t : texts) {
        EXPECT_EQ(Money::fromFen(t.fen).fixed2(), t.fixed2);
        EXPECT_EQ(Money::fromFen(t.fen).general(), t.general);
    }
    const struct {
        const char *price, *quantity;
        std::optional<long long> fen;
    } lines[] = {{"1.5", "3", 450},    {"33.33", "3", 9999},       {"1.005", "1", 101},  {"0.333", "3", 100},
                 {"0.1", "3", 30},     {"1.004", "1", 100},        {"9999999.99", "9", 8999999991},
                 {"12", "0", 0},       {"x", "1", std::nullopt},   {"1", "", std::nullopt},
                 {"1234567890123456789", "1", std::nullopt},       {"9999999999999", "10", std::nullopt},
                 // past 18 significant digits a factor is refused, however small the product
                 {"0.0000000000000000001234567890123456789", "1", std::nullopt}};
    // The product is formed exactly and rounded once: 0.333 × 3 = 0.999, which gives 100 fen.
    // Results out of range, and factors past 18 significant digits, are refused.
    for (const auto &l : lines) {
        const auto m = common::lineAmount(l.price, l.quantity);
        ASSERT_EQ(m.has_value(), l.fen.has_value()) << l.price << " × " << l.quantity;
        if (m) {
            EXPECT_EQ(m->fen(), *l.fen) << l.price << " × " << l.quantity;
        }
    }
    EXPECT_EQ(*Money::parse("0.1") + *Money::parse("0.2"), *Money::parse("0.3"));
    const struct {
        double value;
        const char *text;
    } decimals[] = {{0.3, "0.3"}, {0.1 + 0.2, "0.30000000000000004"}, {100000.0, "100000"}, {-12.5, "-12.5"},
                    {0, "0"}, {12000000.0, "12000000"}, {1e-5, "1e-05"}, {1.5e20, "1.5e+20"}};
    // shortestDecimal gives the shortest text that reads back as the same double. Unlike
    // formatGeneral, it writes a lower-case exponent with a sign.
    for (const auto &d : decimals)
        EXPECT_EQ(common::shortestDecimal(d.value), d.text);
    // wholeFen accepts text whose value needs no more than two decimals; trailing zeros such as
    // "0.300" are fine. Finer values and unparsable text fail.
    for (const char *whole : {"12.5", "-3", "0.300", "0", "1E2", "0.00"})
        EXPECT_TRUE(common::wholeFen(whole)) << whole;
    for (const char *part : {"1.005", "1.4210854715202E-14", "-9.99999999999999", "x", ""})
        EXPECT_FALSE(common::wholeFen(part)) << part;
}
