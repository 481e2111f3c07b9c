// Page encryption in SQLCipher's page format, for the key statements
// "PRAGMA key='<key text>'" and "PRAGMA hexkey='<key text>'".
//
// Key text: see CipherSettings.h (a prefix choosing the cipher, optional settings, the
// passphrase; for hexkey the passphrase's bytes as hexadecimal digits). A passphrase
// x'<hex>' of twice the key length is a raw key; with 32 more digits, a raw key and the
// salt.
//
// Page format: bytes 0-15 of the file are a random salt (unless page 1 keeps a plaintext
// header, whose salt is then given); page 1 is encrypted from offset 16 (or from the end
// of the plaintext header), every other page whole, each without its reserved tail,
// which holds the IV (a fresh random one at every write) and then the HMAC of
// ciphertext, IV and the page number (4 bytes, little-endian unless set otherwise).
// Encryption key = PBKDF2(passphrase, salt); HMAC key = PBKDF2(encryption key,
// salt XOR mask, fast iterations).
//
// Errors: Decrypt and Encrypt return false (an HMAC that does not match, a page too
// small for the layout, OpenSSL failing); nothing throws. Key material is wiped when
// the cipher is destroyed.
//
// Thread ownership: a PageCipher belongs to the file it was made for; SQLite calls a
// file's methods from one thread at a time, and the cipher keeps OpenSSL contexts that
// one thread uses at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "session/CipherSettings.h"

namespace rowmender {

// What a key statement asks for, parsed. `usable` false: a hexadecimal key that was not
// hexadecimal.
struct KeyRequest {
    std::vector<KeyReading> readings;
    std::vector<std::string> passphrases;  // bytes, one per reading
    bool usable = true;
    ~KeyRequest();
};
KeyRequest ParseKeyStatement(const std::string& pragma, const std::string& value);

class PageCipher {
  public:
    // `fileSalt`: the file's first 16 bytes (unused when the salt is given).
    PageCipher(const CipherParams& params, const std::string& passphrase,
               const unsigned char fileSalt[16]);
    ~PageCipher();
    PageCipher(const PageCipher&) = delete;
    PageCipher& operator=(const PageCipher&) = delete;

    // The parameters with the page size in use and, when the salt came with a raw key,
    // that salt as a given one.
    const CipherParams& Params() const { return mParams; }
    int PageSize() const { return mParams.pageSize; }
    void SetPageSize(int pageSize) { mParams.pageSize = pageSize; }
    const unsigned char* Salt() const { return mParams.salt.data(); }

    // Decrypts page `pgno` in place (`page` holds PageSize() bytes as stored). False
    // when its HMAC does not match: the key is wrong or the page is damaged. Without an
    // HMAC, every page decrypts.
    bool Decrypt(uint32_t pgno, unsigned char* page);
    // Decrypts without looking at the HMAC (to look at what a damaged page 1 holds).
    bool DecryptUnchecked(uint32_t pgno, unsigned char* page);
    // True when the stored page's HMAC matches (false without an HMAC).
    bool Authenticates(uint32_t pgno, const unsigned char* page);
    // Encrypts page `pgno` from `plain` into `out` (both PageSize() bytes).
    bool Encrypt(uint32_t pgno, const unsigned char* plain, unsigned char* out);

    // x'<key><salt>' in hexadecimal: the raw key and the salt, which key another file
    // exactly as this one without deriving the key again. Key material: wipe it.
    std::string RawKeyText() const;

  private:
    struct PageParts {
        size_t offset, data, ivStart, ivLength, reserve;
    };
    struct Contexts;
    bool Layout(uint32_t pgno, PageParts& parts) const;
    bool Hmac(uint32_t pgno, const unsigned char* data, size_t n, unsigned char* out);
    bool Crypt(bool encrypt, const unsigned char* iv, const unsigned char* in, size_t n,
               unsigned char* out);
    // A fresh random IV, from a pool filled from OpenSSL's CSPRNG a few hundred at a time.
    bool NextIv(unsigned char* iv, size_t n);

    CipherParams mParams;
    unsigned char mKey[32];
    unsigned char mHmacKey[32];
    std::unique_ptr<Contexts> mContexts;
    std::vector<unsigned char> mIvPool;
    size_t mIvUsed = 0;
};

// Loads the OpenSSL providers the ciphers need (RC4 lives in the legacy one). Once.
void EnsureCryptoProviders();
bool RandomBytes(unsigned char* out, size_t n);
// Overwrites a text that held key material (the compiler may not leave it out).
void WipeText(std::string& text);
// Makes the process non-dumpable (PR_SET_DUMPABLE 0), for the rest of its life: no core
// dump, and no other process of the user may attach to it or read its memory. Called
// before a key is read or used. False when the system refused.
bool KeepKeysOutOfCoreDumps();

}  // namespace rowmender
