/*
 * Derives a page key and encrypts and decrypts database pages with OpenSSL. The constructor takes
 * the key either from a raw x'…' text or from PBKDF2 over the passphrase and salt, derives the
 * HMAC key from it, and sets up the cipher and MAC contexts once. Encrypt then lays out the page,
 * draws an IV from a random pool, encrypts and appends the HMAC; Decrypt checks that HMAC before
 * decrypting in place. The OpenSSL providers and the HMAC implementation are shared by the whole
 * process and loaded lazily on first use. Key parsing wipes every intermediate string that held
 * passphrase bytes.
 */
#include "session/Cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <strings.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cstring>

namespace rowmender {
namespace {

// Maps the KDF or HMAC digest choice to an OpenSSL digest; a value outside the enum gives null.
const EVP_MD* Md(CipherParams::Digest d) {
    switch (d) {
        case CipherParams::Digest::Sha1:
            return EVP_sha1();
        case CipherParams::Digest::Sha256:
            return EVP_sha256();
        case CipherParams::Digest::Sha512:
            return EVP_sha512();
    }
    return nullptr;
}

// Names a digest for the HMAC context's "digest" parameter; anything other than SHA1 or SHA256 is
// named SHA512.
const char* MdName(CipherParams::Digest d) {
    return d == CipherParams::Digest::Sha1     ? "SHA1"
           : d == CipherParams::Digest::Sha256 ? "SHA256"
                                               : "SHA512";
}

// A value outside the enum gives null, which makes the constructor leave the contexts not ready.
const EVP_CIPHER* Evp(CipherParams::Algorithm a) {
    switch (a) {
        case CipherParams::Algorithm::Aes256Cbc:
            return EVP_aes_256_cbc();
        case CipherParams::Algorithm::Aes128Cbc:
            return EVP_aes_128_cbc();
        case CipherParams::Algorithm::Rc4:
            return EVP_rc4();
    }
    return nullptr;
}

// OpenSSL objects the process keeps: the providers (RC4 lives in the legacy one) and
// the HMAC implementation. Released at exit.
struct CryptoObjects {
    OSSL_PROVIDER* defaults = OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ~CryptoObjects() {
        EVP_MAC_free(hmac);
        if (legacy)
            OSSL_PROVIDER_unload(legacy);
        if (defaults)
            OSSL_PROVIDER_unload(defaults);
    }
};
const CryptoObjects& Crypto() {
    // A function-local static, so the providers load once, on first call, even with several
    // threads calling, and unload when the process exits.
    static const CryptoObjects objects;
    return objects;
}

}  // namespace

// Passphrases are overwritten before their storage is freed.
KeyRequest::~KeyRequest() {
    for (std::string& p : passphrases)
        OPENSSL_cleanse(p.data(), p.size());
}

KeyRequest ParseKeyStatement(const std::string& pragma, const std::string& value) {
    KeyRequest r;
    // Stays false unless at least one reading yields a passphrase.
    r.usable = false;
    std::vector<KeyReading> readings = ReadKeyText(value);
    // Room for every passphrase first: a growing vector would leave copies of short ones
    // behind as it moves them.
    r.passphrases.reserve(readings.size());
    for (KeyReading& reading : readings) {
        // The start is clamped so that a start past the end yields an empty passphrase instead of
        // throwing.
        std::string rest = value.substr(std::min(reading.passphraseStart, value.size()));
        std::string passphrase;
        bool ok = true;
        if (strcasecmp(pragma.c_str(), "hexkey") == 0)
            ok = FromHex(rest, passphrase);
        else
            passphrase = rest;
        WipeText(rest);
        if (!ok) {  // not hexadecimal: no key to be had from this reading
            WipeText(passphrase);
            continue;
        }
        r.readings.push_back(std::move(reading));
        r.passphrases.push_back(std::move(passphrase));
        r.usable = true;
    }
    return r;
}

void EnsureCryptoProviders() {
    Crypto();
}

bool RandomBytes(unsigned char* out, size_t n) {
    return RAND_bytes(out, static_cast<int>(n)) == 1;
}

void WipeText(std::string& text) {
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

bool KeepKeysOutOfCoreDumps() {
    // prctl returns 0 on success.
    return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

// The OpenSSL contexts of one cipher, made once: encrypting and decrypting contexts
// holding the key schedule, and an HMAC context holding the key's pads.
struct PageCipher::Contexts {
    EVP_CIPHER_CTX* encrypt = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* decrypt = EVP_CIPHER_CTX_new();
    EVP_MAC_CTX* mac = nullptr;
    bool ready = false;
    ~Contexts() {
        EVP_CIPHER_CTX_free(encrypt);
        EVP_CIPHER_CTX_free(decrypt);
        EVP_MAC_CTX_free(mac);
    }
};

PageCipher::PageCipher(const CipherParams& params, const std::string& passphrase,
                       const unsigned char fileSalt[16])
    : mParams(params), mContexts(std::make_unique<Contexts>()) {
    EnsureCryptoProviders();
    const auto keyLength = static_cast<size_t>(params.KeyLength());
    std::string raw;
    // x'<hex>' of exactly the key's length is the key itself; with 16 bytes more, the
    // key and the salt.
    const bool quoted = passphrase.size() > 3 && passphrase.rfind("x'", 0) == 0 &&
                        passphrase.back() == '\'' &&
                        FromHex(std::string_view(passphrase).substr(2, passphrase.size() - 3), raw);
    // Example for a 32-byte key: "x'" plus 64 digits plus "'" gives 32 bytes, a raw key; 96 digits
    // give 48 bytes, the key followed by the salt. Any other length falls back to PBKDF2 over the
    // whole text.
    const bool isRaw = quoted && (raw.size() == keyLength || raw.size() == keyLength + 16);
    if (isRaw && raw.size() == keyLength + 16) {
        std::memcpy(mParams.salt.data(), raw.data() + keyLength, 16);
        mParams.saltSet = true;
    } else if (!mParams.saltSet) {
        std::memcpy(mParams.salt.data(), fileSalt, 16);
    }
    const unsigned char* salt = mParams.salt.data();
    if (isRaw) {
        std::memcpy(mKey, raw.data(), keyLength);
    } else {
        PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt, 16,
                          params.iterations, Md(params.kdfDigest), static_cast<int>(keyLength),
                          mKey);
    }
    OPENSSL_cleanse(raw.data(), raw.size());
    std::memset(mHmacKey, 0, sizeof mHmacKey);
    if (params.useHmac) {
        unsigned char hmacSalt[16];
        for (int i = 0; i < 16; ++i)
            hmacSalt[i] = static_cast<unsigned char>(salt[i] ^ params.hmacSaltMask);
        PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(mKey), static_cast<int>(keyLength),
                          hmacSalt, 16, params.fastIterations, Md(params.kdfDigest),
                          static_cast<int>(keyLength), mHmacKey);
    }
    Contexts& c = *mContexts;
    const EVP_CIPHER* evp = Evp(params.algorithm);
    // The key schedule is set here once; later calls pass only a new IV, or the key again for RC4.
    bool ok = c.encrypt && c.decrypt && evp &&
              EVP_CipherInit_ex(c.encrypt, evp, nullptr, mKey, nullptr, 1) &&
              EVP_CipherInit_ex(c.decrypt, evp, nullptr, mKey, nullptr, 0);
    if (ok && params.useHmac) {
        // Sized for the longest name, "SHA512" plus its terminator.
        char digest[16];
        std::strcpy(digest, MdName(params.hmacDigest));
        const OSSL_PARAM macParams[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                                        OSSL_PARAM_construct_end()};
        c.mac = Crypto().hmac ? EVP_MAC_CTX_new(Crypto().hmac) : nullptr;
        // The MAC is keyed here; Hmac() later re-initialises it without a key, reusing these pads.
        ok = c.mac && EVP_MAC_init(c.mac, mHmacKey, keyLength, macParams);
    }
    // When not ready, Crypt always fails, so a cipher that did not set up never yields a page.
    c.ready = ok;
}

PageCipher::~PageCipher() {
    // The contexts go first because they hold copies of the key schedule.
    mContexts.reset();
    OPENSSL_cleanse(mKey, sizeof mKey);
    OPENSSL_cleanse(mHmacKey, sizeof mHmacKey);
}

std::string PageCipher::RawKeyText() const {
    static const char* digits = "0123456789abcdef";
    std::string text = "x'";
    auto add = [&](const unsigned char* bytes, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            text += digits[bytes[i] >> 4];
            text += digits[bytes[i] & 15];
        }
    };
    // Example for a 32-byte key: 2 + 2 × 48 + 1 = 99 characters.
    text.reserve(3 + 2 * (static_cast<size_t>(mParams.KeyLength()) + 16));
    add(mKey, static_cast<size_t>(mParams.KeyLength()));
    add(mParams.salt.data(), mParams.salt.size());
    return text + "'";
}

bool PageCipher::Hmac(uint32_t pgno, const unsigned char* data, size_t n, unsigned char* out) {
    EVP_MAC_CTX* mac = mContexts->mac;
    if (!mac)
        return false;
    unsigned char number[4];
    for (int i = 0; i < 4; ++i) {
        // Example: page 258 (0x102) gives bytes 02 01 00 00 little-endian, and 00 00 01 02
        // big-endian.
        const int shift = mParams.hmacPgnoBigEndian ? 24 - 8 * i : 8 * i;
        number[i] = static_cast<unsigned char>(pgno >> shift);
    }
    size_t len = 0;
    // Initialising without a key starts over with the key's pads kept.
    const bool ok = EVP_MAC_init(mac, nullptr, 0, nullptr) && EVP_MAC_update(mac, data, n) &&
                    EVP_MAC_update(mac, number, 4) && EVP_MAC_final(mac, out, &len, 64);
    // The digest's full length must equal HmacLength(); 64 is the largest any of the three digests
    // produces.
    return ok && len == static_cast<size_t>(mParams.HmacLength());
}

bool PageCipher::Crypt(bool encrypt, const unsigned char* iv, const unsigned char* in, size_t n,
                       unsigned char* out) {
    EVP_CIPHER_CTX* ctx = encrypt ? mContexts->encrypt : mContexts->decrypt;
    const bool rc4 = mParams.algorithm == CipherParams::Algorithm::Rc4;
    int len = 0, tail = 0;
    // RC4 keeps a running state: it starts over from the key for every page.
    bool ok = mContexts->ready && EVP_CipherInit_ex(ctx, nullptr, nullptr, rc4 ? mKey : nullptr,
                                                    rc4 ? nullptr : iv, encrypt ? 1 : 0);
    // With padding off, Final adds nothing, so a length that is not whole blocks fails instead of
    // being padded.
    ok = ok && EVP_CIPHER_CTX_set_padding(ctx, 0) &&
         EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(n)) &&
         EVP_CipherFinal_ex(ctx, out + len, &tail);
    return ok && static_cast<size_t>(len + tail) == n;
}

// Where the encrypted part, the IV and the HMAC of page `pgno` lie.
bool PageCipher::Layout(uint32_t pgno, PageParts& parts) const {
    const auto size = static_cast<size_t>(mParams.pageSize);
    parts.reserve = static_cast<size_t>(mParams.Reserve());
    parts.offset = 0;
    // Page 1's first bytes stay unencrypted: the 16-byte salt, or the plaintext header of the
    // given length.
    if (pgno == 1)  // page 1 starts with the salt or the plaintext header
        parts.offset =
            mParams.plaintextHeader > 0 ? static_cast<size_t>(mParams.plaintextHeader) : 16;
    parts.ivLength = static_cast<size_t>(mParams.IvLength());
    if (size <= parts.reserve)
        return false;
    parts.ivStart = size - parts.reserve;
    if (parts.ivStart <= parts.offset)
        return false;
    // Example with 4096-byte pages and a 48-byte reserve: page 1 gives offset 16, ivStart 4048 and
    // 4032 data bytes, a multiple of 16.
    parts.data = parts.ivStart - parts.offset;
    // Block ciphers take whole blocks.
    return mParams.algorithm == CipherParams::Algorithm::Rc4 || parts.data % 16 == 0;
}

bool PageCipher::Authenticates(uint32_t pgno, const unsigned char* page) {
    PageParts p;
    if (!mParams.useHmac || !Layout(pgno, p))
        return false;
    unsigned char mac[64];
    // Because data ends where the IV starts, p.data + p.ivLength covers ciphertext and IV in one
    // run.
    if (!Hmac(pgno, page + p.offset, p.data + p.ivLength, mac))
        return false;
    const unsigned char* stored = page + p.ivStart + p.ivLength;
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    return CRYPTO_memcmp(mac, stored, static_cast<size_t>(mParams.HmacLength())) == 0;
}

bool PageCipher::DecryptUnchecked(uint32_t pgno, unsigned char* page) {
    PageParts p;
    if (!Layout(pgno, p))
        return false;
    // In place: the IV lies after the data it is used for.
    if (!Crypt(false, page + p.ivStart, page + p.offset, p.data, page + p.offset))
        return false;
    // The salt bytes are replaced with SQLite's 16-byte header string (its NUL included), so page
    // 1 reads as a plain database.
    if (pgno == 1 && mParams.plaintextHeader == 0)
        std::memcpy(page, "SQLite format 3", 16);
    return true;
}

bool PageCipher::Decrypt(uint32_t pgno, unsigned char* page) {
    if (mParams.useHmac && !Authenticates(pgno, page))
        return false;
    return DecryptUnchecked(pgno, page);
}

bool PageCipher::NextIv(unsigned char* iv, size_t n) {
    constexpr size_t kPool = 4096;
    // An empty pool also takes this path, so the first call fills it. mIvUsed never exceeds the
    // pool's size, so the subtraction cannot wrap.
    if (mIvPool.size() - mIvUsed < n) {
        mIvPool.resize(kPool);
        // Example: with 16-byte IVs, one refill of 4096 bytes serves 256 pages.
        if (!RandomBytes(mIvPool.data(), kPool))
            return false;
        mIvUsed = 0;
    }
    std::memcpy(iv, mIvPool.data() + mIvUsed, n);
    mIvUsed += n;
    return true;
}

bool PageCipher::Encrypt(uint32_t pgno, const unsigned char* plain, unsigned char* out) {
    PageParts p;
    if (!Layout(pgno, p))
        return false;
    unsigned char* iv = out + p.ivStart;
    // The whole reserved tail is zeroed first, so bytes beyond the IV and HMAC hold no leftovers
    // from `out`.
    std::memset(iv, 0, p.reserve);
    if (p.ivLength && !NextIv(iv, p.ivLength))
        return false;
    if (pgno == 1)
        std::memcpy(out, mParams.plaintextHeader > 0 ? plain : mParams.salt.data(), p.offset);
    if (!Crypt(true, iv, plain + p.offset, p.data, out + p.offset))
        return false;
    // The HMAC is taken over the new ciphertext and IV and written right after the IV.
    return !mParams.useHmac || Hmac(pgno, out + p.offset, p.data + p.ivLength, iv + p.ivLength);
}

}  // namespace rowmender
