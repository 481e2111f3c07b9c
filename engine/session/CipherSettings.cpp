#include "session/CipherSettings.h"

#include <strings.h>

#include <cctype>
#include <charconv>
#include <cstring>

namespace rowmender {
namespace {

using Algorithm = CipherParams::Algorithm;
using Digest = CipherParams::Digest;

constexpr int kMostIterations = 100000000;
constexpr int kLongestPlaintextHeader = 1024;

bool Same(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool ToInt(std::string_view text, int lowest, int highest, int& out) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < lowest || value > highest)
        return false;
    out = value;
    return true;
}

bool ToBool(std::string_view text, bool& out) {
    for (const char* yes : {"on", "true", "yes", "1"})
        if (Same(text, yes))
            return (out = true);
    for (const char* no : {"off", "false", "no", "0"})
        if (Same(text, no)) {
            out = false;
            return true;
        }
    return false;
}

// "SHA1", "HMAC_SHA1" or "PBKDF2_HMAC_SHA1" (and 256, 512), as `prefix` allows.
bool ToDigest(std::string_view text, std::string_view prefix, Digest& out) {
    if (text.size() > prefix.size() && Same(text.substr(0, prefix.size()), prefix))
        text.remove_prefix(prefix.size());
    const struct {
        const char* name;
        Digest digest;
    } kDigests[] = {{"SHA1", Digest::Sha1}, {"SHA256", Digest::Sha256}, {"SHA512", Digest::Sha512}};
    for (const auto& d : kDigests)
        if (Same(text, d.name))
            return (out = d.digest, true);
    return false;
}

// x'<hex>' (or the digits alone) of exactly `bytes` bytes.
bool ToBytes(std::string_view text, size_t bytes, std::string& out) {
    if (text.size() >= 3 && (text[0] == 'x' || text[0] == 'X') && text[1] == '\'' &&
        text.back() == '\'')
        text = text.substr(2, text.size() - 3);
    return FromHex(text, out) && out.size() == bytes;
}

std::string_view Unquoted(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') &&
        value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

const char* DigestName(Digest d) {
    return d == Digest::Sha1 ? "SHA1" : d == Digest::Sha256 ? "SHA256" : "SHA512";
}

const char* AlgorithmName(Algorithm a) {
    return a == Algorithm::Aes256Cbc   ? "aes-256-cbc"
           : a == Algorithm::Aes128Cbc ? "aes-128-cbc"
                                       : "rc4";
}

const char* Prefix(Algorithm a) {
    return a == Algorithm::Aes256Cbc ? "aes256:" : a == Algorithm::Aes128Cbc ? "aes128:" : "rc4:";
}

std::string Hex(const unsigned char* bytes, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

void AddCandidate(std::vector<CipherParams>& formats, const CipherParams& params) {
    for (const CipherParams& known : formats)
        if (known == params)
            return;
    formats.push_back(params);
}

}  // namespace

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool FromHex(std::string_view hex, std::string& out) {
    out.clear();
    if (hex.size() % 2 != 0)
        return false;
    out.reserve(hex.size() / 2);  // bytes of a key never move, leaving copies behind
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

int CipherParams::HmacLength() const {
    if (!useHmac)
        return 0;
    return hmacDigest == Digest::Sha1 ? 20 : hmacDigest == Digest::Sha256 ? 32 : 64;
}

bool CipherParams::operator==(const CipherParams& o) const {
    return version == o.version && algorithm == o.algorithm && kdfDigest == o.kdfDigest &&
           hmacDigest == o.hmacDigest && iterations == o.iterations &&
           fastIterations == o.fastIterations && hmacSaltMask == o.hmacSaltMask &&
           useHmac == o.useHmac && hmacPgnoBigEndian == o.hmacPgnoBigEndian &&
           pageSize == o.pageSize && pageSizeSet == o.pageSizeSet &&
           plaintextHeader == o.plaintextHeader && saltSet == o.saltSet && salt == o.salt;
}

CipherParams FormatDefaults(int version, Algorithm algorithm) {
    CipherParams p;
    p.version = version;
    p.algorithm = algorithm;
    if (version >= 4)
        return p;  // SHA-512, 256,000 iterations, 4096-byte pages
    p.kdfDigest = p.hmacDigest = Digest::Sha1;
    p.pageSize = 1024;
    p.iterations = version == 3 ? 64000 : 4000;
    p.useHmac = version >= 2;
    return p;
}

bool CipherSettings::Empty() const {
    return !compatibility && !algorithm && !kdfDigest && !hmacDigest && !iterations &&
           !fastIterations && !pageSize && !plaintextHeader && !hmacSaltMask && !useHmac &&
           !hmacPgnoBigEndian && !salt;
}

void CipherSettings::ApplyTo(CipherParams& p) const {
    if (algorithm)
        p.algorithm = *algorithm;
    if (kdfDigest)
        p.kdfDigest = *kdfDigest;
    if (hmacDigest)
        p.hmacDigest = *hmacDigest;
    if (iterations)
        p.iterations = *iterations;
    if (fastIterations)
        p.fastIterations = *fastIterations;
    if (pageSize) {
        p.pageSize = *pageSize;
        p.pageSizeSet = true;
    }
    if (plaintextHeader)
        p.plaintextHeader = *plaintextHeader;
    if (hmacSaltMask)
        p.hmacSaltMask = *hmacSaltMask;
    if (useHmac)
        p.useHmac = *useHmac;
    if (hmacPgnoBigEndian)
        p.hmacPgnoBigEndian = *hmacPgnoBigEndian;
    if (salt) {
        p.salt = *salt;
        p.saltSet = true;
    }
}

bool SetCipherSetting(CipherSettings& s, std::string_view name, std::string_view rawValue,
                      std::string& error) {
    std::string key(name);
    for (char& c : key)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // "cipher_default_X" sets what "X" sets ("cipher_default_kdf_iter": "kdf_iter").
    if (key.rfind("cipher_default_", 0) == 0) {
        const std::string rest = key.substr(15);
        key = rest == "kdf_iter" ? rest : "cipher_" + rest;
    }
    const std::string_view value = Unquoted(rawValue);
    auto bad = [&](const char* expected) {
        error = "cipher setting " + std::string(name) + " must be " + expected + ", not '" +
                std::string(rawValue) + "'";
        return false;
    };
    int n = 0;
    bool flag = false;
    Digest digest{};
    std::string bytes;
    if (key == "kdf_iter" || key == "fast_kdf_iter") {
        if (!ToInt(value, 1, kMostIterations, n))
            return bad("a number of iterations from 1 to 100000000");
        (key == "kdf_iter" ? s.iterations : s.fastIterations) = n;
    } else if (key == "cipher_page_size") {
        if (!ToInt(value, 512, 65536, n) || (n & (n - 1)) != 0)
            return bad("a power of two from 512 to 65536");
        s.pageSize = n;
    } else if (key == "cipher_use_hmac") {
        if (!ToBool(value, flag))
            return bad("ON or OFF");
        s.useHmac = flag;
    } else if (key == "cipher_hmac_algorithm") {
        if (!ToDigest(value, "HMAC_", digest))
            return bad("HMAC_SHA1, HMAC_SHA256 or HMAC_SHA512");
        s.hmacDigest = digest;
    } else if (key == "cipher_kdf_algorithm") {
        if (!ToDigest(value, "PBKDF2_HMAC_", digest))
            return bad("PBKDF2_HMAC_SHA1, PBKDF2_HMAC_SHA256 or PBKDF2_HMAC_SHA512");
        s.kdfDigest = digest;
    } else if (key == "cipher_plaintext_header_size") {
        if (!ToInt(value, 0, kLongestPlaintextHeader, n) || n % 16 != 0)
            return bad("a multiple of 16 from 0 to 1024");
        s.plaintextHeader = n;
    } else if (key == "cipher_salt") {
        if (!ToBytes(value, 16, bytes))
            return bad("x'...' of 32 hexadecimal digits");
        std::array<unsigned char, 16> salt{};
        std::memcpy(salt.data(), bytes.data(), salt.size());
        s.salt = salt;
    } else if (key == "cipher_compatibility") {
        if (!ToInt(value, 1, 4, n))
            return bad("1, 2, 3 or 4");
        s.compatibility = n;
    } else if (key == "cipher_hmac_salt_mask") {
        if (ToBytes(value, 1, bytes))
            n = static_cast<unsigned char>(bytes[0]);
        else if (!ToInt(value, 0, 255, n))
            return bad("x'..' of 2 hexadecimal digits");
        s.hmacSaltMask = static_cast<unsigned char>(n);
    } else if (key == "cipher_hmac_pgno") {
        if (Same(value, "le") || Same(value, "native"))
            s.hmacPgnoBigEndian = false;
        else if (Same(value, "be"))
            s.hmacPgnoBigEndian = true;
        else
            return bad("le, be or native");
    } else if (key == "cipher") {
        if (Same(value, "aes-256-cbc"))
            s.algorithm = Algorithm::Aes256Cbc;
        else if (Same(value, "aes-128-cbc"))
            s.algorithm = Algorithm::Aes128Cbc;
        else if (Same(value, "rc4"))
            s.algorithm = Algorithm::Rc4;
        else
            return bad("aes-256-cbc, aes-128-cbc or rc4");
    } else {
        error = "unknown cipher setting '" + std::string(name) + "'";
        return false;
    }
    return true;
}

bool ParseSettingsBlock(std::string_view text, CipherSettings& settings, size_t& length,
                        std::string& error) {
    if (text.empty() || text.front() != '{') {
        error = "cipher settings must begin with '{'";
        return false;
    }
    const size_t close = text.find('}');
    if (close == std::string_view::npos) {
        error = "cipher settings must end with '}'";
        return false;
    }
    const std::string_view body = text.substr(1, close - 1);
    CipherSettings parsed;
    size_t pos = 0;
    while (pos < body.size()) {
        const size_t end = body.find_first_of(",; \t", pos);
        const std::string_view item =
            body.substr(pos, end == std::string_view::npos ? body.size() - pos : end - pos);
        pos = end == std::string_view::npos ? body.size() : end + 1;
        if (item.empty())
            continue;
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos || eq == 0) {
            error = "cipher setting '" + std::string(item) + "' is not NAME=VALUE";
            return false;
        }
        if (!SetCipherSetting(parsed, item.substr(0, eq), item.substr(eq + 1), error))
            return false;
    }
    settings = parsed;
    length = close + 1;
    return true;
}

std::string SettingsBlock(const CipherParams& p) {
    std::string text =
        "{cipher_compatibility=" + std::to_string(p.version) +
        ",cipher=" + AlgorithmName(p.algorithm) + ",cipher_kdf_algorithm=PBKDF2_HMAC_" +
        DigestName(p.kdfDigest) + ",kdf_iter=" + std::to_string(p.iterations) +
        ",fast_kdf_iter=" + std::to_string(p.fastIterations) +
        ",cipher_use_hmac=" + (p.useHmac ? "ON" : "OFF") + ",cipher_hmac_algorithm=HMAC_" +
        DigestName(p.hmacDigest) + ",cipher_hmac_salt_mask=x'" + Hex(&p.hmacSaltMask, 1) +
        "',cipher_hmac_pgno=" + (p.hmacPgnoBigEndian ? "be" : "le") +
        ",cipher_page_size=" + std::to_string(p.pageSize) +
        ",cipher_plaintext_header_size=" + std::to_string(p.plaintextHeader);
    if (p.saltSet)
        text += ",cipher_salt=x'" + Hex(p.salt.data(), p.salt.size()) + "'";
    return text + "}";
}

std::vector<KeyReading> ReadKeyText(std::string_view keyText) {
    Algorithm algorithm = Algorithm::Aes256Cbc;
    std::vector<int> versions = {4, 3, 2, 1};
    size_t start = 0;
    for (const Algorithm a : {Algorithm::Aes128Cbc, Algorithm::Rc4, Algorithm::Aes256Cbc}) {
        const std::string_view prefix = Prefix(a);
        if (keyText.substr(0, prefix.size()) == prefix) {
            start = prefix.size();
            algorithm = a;
            if (a != Algorithm::Aes256Cbc)
                versions = {3};  // the other ciphers of SQLCipher 3
            break;
        }
    }
    auto formats = [&](const CipherSettings& settings) {
        std::vector<CipherParams> list;
        std::vector<int> tried = versions;
        if (settings.compatibility)
            tried = {*settings.compatibility};
        for (const int version : tried) {
            CipherParams p = FormatDefaults(version, algorithm);
            settings.ApplyTo(p);
            AddCandidate(list, p);
        }
        return list;
    };
    std::vector<KeyReading> readings;
    CipherSettings settings;
    size_t length = 0;
    std::string error;
    if (ParseSettingsBlock(keyText.substr(start), settings, length, error))
        readings.push_back({formats(settings), start + length});
    readings.push_back({formats(CipherSettings{}), start});
    return readings;
}

std::string ExplicitKeyText(const CipherParams& params, std::string_view passphrase) {
    std::string text = Prefix(params.algorithm) + SettingsBlock(params);
    text += passphrase;
    return text;
}

}  // namespace rowmender
