#include "session/KeyedFile.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace rowmender {
namespace {

constexpr unsigned char kJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
constexpr uint32_t kWalMagic = 0x377f0682;  // the low bit: big-endian checksums
constexpr uint32_t kWalVersion = 3007000;
constexpr int64_t kPendingByte = 0x40000000;
// Pages looked at, besides page 1, to tell a damaged page 1 from a wrong key.
constexpr uint32_t kOtherPages = 8;
constexpr size_t kLogImagesTried = 8;
constexpr int kUsualPlaintextHeader = 32;
// The longest super-journal name SQLite reads (the layer's longest path and a zero).
constexpr uint32_t kLongestSuperJournal = 4097;

uint32_t Get32(const unsigned char* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint32_t Get32Le(const unsigned char* p) {
    return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

bool PowerOfTwo(uint32_t n, uint32_t lowest, uint32_t highest) {
    return n >= lowest && n <= highest && (n & (n - 1)) == 0;
}

uint32_t LockBytePage(int pageSize) {
    return static_cast<uint32_t>(kPendingByte / pageSize + 1);
}

// The WAL's running checksum over `n` bytes (a multiple of 8).
void WalChecksum(bool bigEndian, const unsigned char* data, size_t n, uint32_t sum[2]) {
    for (size_t i = 0; i + 8 <= n; i += 8) {
        const uint32_t x0 = bigEndian ? Get32(data + i) : Get32Le(data + i);
        const uint32_t x1 = bigEndian ? Get32(data + i + 4) : Get32Le(data + i + 4);
        sum[0] += x0 + sum[1];
        sum[1] += x1 + sum[0];
    }
}

// A rollback journal that names a super-journal: whether it is hot depends on a file
// of the original location, so it is left alone.
bool NamesSuperJournal(RawBytes& journal, int64_t size) {
    unsigned char tail[16];
    if (size < 16 || journal.Read(tail, 16, size - 16) != SQLITE_OK)
        return false;
    const uint32_t len = Get32(tail);
    if (len == 0 || len >= kLongestSuperJournal || len > size - 16 ||
        std::memcmp(tail + 8, kJournalMagic, 8) != 0)
        return false;
    std::vector<unsigned char> name(len);
    if (journal.Read(name.data(), static_cast<int>(len), size - 16 - len) != SQLITE_OK)
        return false;
    uint32_t sum = Get32(tail + 4);
    for (const unsigned char c : name)
        sum -= static_cast<uint32_t>(static_cast<signed char>(c));  // as SQLite adds chars
    return sum == 0;
}

// Page 1 decrypted: the database header's fields that its format fixes, and, where the
// whole page is asked for, the fields every database has and page 1's b-tree header.
bool LooksLikePage1(const unsigned char* p, const CipherParams& params, bool whole) {
    if (params.plaintextHeader < 24) {
        const int size = (p[16] << 8 | p[17]) == 1 ? 65536 : p[16] << 8 | p[17];
        // The reserve may be larger than the cipher needs: files made without an HMAC
        // may keep the room an HMAC would have taken.
        if (size != params.pageSize || p[18] < 1 || p[18] > 2 || p[19] < 1 || p[19] > 2 ||
            p[20] < params.Reserve() || p[21] != 64 || p[22] != 32 || p[23] != 32)
            return false;
    } else if (!whole) {
        return false;  // the header fields lie in the plaintext: they prove nothing
    }
    if (!whole)
        return true;
    for (int i = 72; i < 92; ++i)  // reserved for expansion: zero
        if (p[i] != 0)
            return false;
    return p[44] == 0 && p[45] == 0 && p[46] == 0 && p[47] <= 4 && p[56] == 0 && p[57] == 0 &&
           p[58] == 0 && p[59] <= 3 && (p[100] == 13 || p[100] == 5);
}

// The page sizes to try for `params`.
std::vector<int> PageSizes(const CipherParams& params, RawBytes& main) {
    if (params.pageSizeSet)
        return {params.pageSize};
    std::vector<int> sizes;
    unsigned char header[24];
    if (params.plaintextHeader >= 24 && main.Read(header, 24, 0) == SQLITE_OK) {
        const int stored =
            (header[16] << 8 | header[17]) == 1 ? 65536 : header[16] << 8 | header[17];
        if (PowerOfTwo(static_cast<uint32_t>(stored), 512, 65536))
            sizes.push_back(stored);
    }
    if (std::find(sizes.begin(), sizes.end(), params.pageSize) == sizes.end())
        sizes.push_back(params.pageSize);
    for (int s = 512; s <= 65536; s *= 2)
        if (std::find(sizes.begin(), sizes.end(), s) == sizes.end())
            sizes.push_back(s);
    return sizes;
}

// What deriving the key costs, in SHA-1 iterations.
int64_t DerivationCost(const CipherParams& p) {
    const int64_t perIteration = p.kdfDigest == CipherParams::Digest::Sha1     ? 1
                                 : p.kdfDigest == CipherParams::Digest::Sha256 ? 2
                                                                               : 4;
    return int64_t{p.iterations} * perIteration;
}

bool ReadPage(RawBytes& file, uint32_t pgno, int size, std::vector<unsigned char>& page) {
    page.resize(static_cast<size_t>(size));
    return file.Read(page.data(), size, int64_t{pgno - 1} * size) == SQLITE_OK;
}

// True when page 1 at the cipher's page size is page 1 of this format and key.
bool Page1Opens(PageCipher& cipher, RawBytes& main, bool whole) {
    std::vector<unsigned char> page;
    if (!ReadPage(main, 1, cipher.PageSize(), page))
        return false;
    const CipherParams& p = cipher.Params();
    if (whole && p.useHmac)
        return cipher.Decrypt(1, page.data());
    return cipher.DecryptUnchecked(1, page.data()) && LooksLikePage1(page.data(), p, whole);
}

// The logs beside a file, read once and only when needed.
class LogsSeen {
  public:
    LogsSeen(Sidecars* sidecars, int64_t databaseSize) : mSidecars(sidecars), mSize(databaseSize) {}
    const JournalLog* Journal() {
        if (!mSidecars || !mSidecars->journal)
            return nullptr;
        if (!mJournalRead)
            mJournal = ReadJournalLog(*mSidecars->journal, mSize);
        mJournalRead = true;
        return &mJournal;
    }
    const WalLog* Wal() {
        if (!mSidecars || !mSidecars->wal)
            return nullptr;
        if (!mWalRead)
            mWal = ReadWalLog(*mSidecars->wal);
        mWalRead = true;
        return &mWal;
    }
    Sidecars* Files() { return mSidecars; }

  private:
    Sidecars* mSidecars;
    int64_t mSize;
    bool mJournalRead = false, mWalRead = false;
    JournalLog mJournal;
    WalLog mWal;
};

// True when a page other than page 1, or a page image in a log, authenticates.
bool OtherPageAuthenticates(PageCipher& cipher, RawBytes& main, LogsSeen& logs) {
    if (!cipher.Params().useHmac)
        return false;
    const int size = cipher.PageSize();
    std::vector<unsigned char> page;
    const int64_t fileSize = main.Size();
    for (uint32_t pgno = 2; pgno < 2 + kOtherPages && int64_t{pgno} * size <= fileSize; ++pgno)
        if (ReadPage(main, pgno, size, page) && cipher.Authenticates(pgno, page.data()))
            return true;
    auto tryImages = [&](RawBytes& log, int logPageSize, const std::vector<LogImage>& images) {
        if (logPageSize != size)
            return false;
        for (size_t i = 0; i < images.size() && i < kLogImagesTried; ++i) {
            page.resize(static_cast<size_t>(size));
            if (log.Read(page.data(), size, images[i].offset) == SQLITE_OK &&
                cipher.Authenticates(images[i].pgno, page.data()))
                return true;
        }
        return false;
    };
    if (const JournalLog* journal = logs.Journal();
        journal && tryImages(*logs.Files()->journal, journal->pageSize, journal->records))
        return true;
    if (const WalLog* wal = logs.Wal();
        wal && tryImages(*logs.Files()->wal, wal->pageSize, wal->frames))
        return true;
    return false;
}

bool WriteImages(RawBytes& log, WritableBytes& main, int size,
                 const std::vector<LogImage>& images) {
    std::vector<unsigned char> page(static_cast<size_t>(size));
    for (const LogImage& image : images)
        if (log.Read(page.data(), size, image.offset) != SQLITE_OK ||
            main.Write(page.data(), size, int64_t{image.pgno - 1} * size) != SQLITE_OK)
            return false;
    return true;
}

}  // namespace

WalLog ReadWalLog(RawBytes& wal) {
    WalLog log;
    const int64_t size = wal.Size();
    unsigned char header[32];
    if (size < 32 || wal.Read(header, 32, 0) != SQLITE_OK)
        return log;
    const uint32_t magic = Get32(header);
    const uint32_t pageSize = Get32(header + 8);
    if ((magic & ~1u) != kWalMagic || Get32(header + 4) != kWalVersion ||
        !PowerOfTwo(pageSize, 512, 65536))
        return log;
    const bool bigEndian = (magic & 1) != 0;
    uint32_t sum[2] = {0, 0};
    WalChecksum(bigEndian, header, 24, sum);
    if (sum[0] != Get32(header + 24) || sum[1] != Get32(header + 28))
        return log;
    const int64_t frameSize = int64_t{pageSize} + 24;
    std::vector<unsigned char> frame(static_cast<size_t>(frameSize));
    std::vector<LogImage> pending;
    for (int64_t off = 32; off + frameSize <= size; off += frameSize) {
        if (wal.Read(frame.data(), static_cast<int>(frameSize), off) != SQLITE_OK)
            break;
        const uint32_t pgno = Get32(frame.data());
        const uint32_t commit = Get32(frame.data() + 4);
        if (pgno == 0 || std::memcmp(frame.data() + 8, header + 16, 8) != 0)
            break;
        uint32_t next[2] = {sum[0], sum[1]};
        WalChecksum(bigEndian, frame.data(), 8, next);
        WalChecksum(bigEndian, frame.data() + 24, pageSize, next);
        if (next[0] != Get32(frame.data() + 16) || next[1] != Get32(frame.data() + 20))
            break;
        sum[0] = next[0];
        sum[1] = next[1];
        pending.push_back({pgno, off + 24});
        if (commit != 0) {
            log.frames.insert(log.frames.end(), pending.begin(), pending.end());
            pending.clear();
            log.pages = commit;
        }
    }
    if (!log.frames.empty())
        log.pageSize = static_cast<int>(pageSize);
    return log;
}

JournalLog ReadJournalLog(RawBytes& journal, int64_t databaseSize) {
    JournalLog log;
    const int64_t size = journal.Size();
    unsigned char header[28];
    if (size < 28 || databaseSize <= 0)
        return log;
    if (journal.Read(header, 28, 0) != SQLITE_OK) {
        log.failed = true;
        return log;
    }
    // Not hot: a journal whose first byte is zero, or whose header is not one.
    const uint32_t sector = Get32(header + 20);
    const uint32_t pageSize = Get32(header + 24);
    if (header[0] == 0 || std::memcmp(header, kJournalMagic, 8) != 0 ||
        !PowerOfTwo(sector, 32, 65536) || !PowerOfTwo(pageSize, 512, 65536) ||
        NamesSuperJournal(journal, size))
        return log;
    log.pageSize = static_cast<int>(pageSize);
    log.originalPages = Get32(header + 16);
    const int64_t recordSize = int64_t{pageSize} + 8;
    const uint32_t lockByte = LockBytePage(static_cast<int>(pageSize));
    std::vector<unsigned char> record(static_cast<size_t>(recordSize));
    for (int64_t off = 0;;) {
        const int64_t at = off == 0 ? 0 : ((off - 1) / sector + 1) * sector;
        if (at + sector > size)
            return log;
        if (at > 0 && journal.Read(header, 28, at) != SQLITE_OK) {
            log.failed = true;
            return log;
        }
        if (std::memcmp(header, kJournalMagic, 8) != 0)
            return log;
        int64_t count = Get32(header + 8);
        const uint32_t nonce = Get32(header + 12);
        off = at + sector;
        if (count == 0xffffffff)  // written without syncs: records to the end of the file
            count = (size - sector) / recordSize;
        for (int64_t i = 0; i < count; ++i, off += recordSize) {
            if (off + recordSize > size)
                return log;  // cut short by the crash: what came before stands
            if (journal.Read(record.data(), static_cast<int>(recordSize), off) != SQLITE_OK) {
                log.failed = true;
                return log;
            }
            const uint32_t pgno = Get32(record.data());
            if (pgno == 0 || pgno == lockByte)
                return log;
            if (pgno > log.originalPages)
                continue;
            uint32_t sum = nonce;
            for (int64_t b = int64_t{pageSize} - 200; b > 0; b -= 200)
                sum += record[static_cast<size_t>(4 + b)];
            if (sum != Get32(record.data() + 4 + pageSize))
                return log;
            log.records.push_back({pgno, off + 4});
        }
    }
}

KeyMatch MatchKey(const KeyRequest& request, RawBytes& main, Sidecars* sidecars) {
    KeyMatch match;
    unsigned char salt[16] = {};
    const int64_t fileSize = main.Size();
    if (!request.usable || fileSize < 512 || main.Read(salt, 16, 0) != SQLITE_OK)
        return match;
    struct Tried {
        std::unique_ptr<PageCipher> cipher;
        size_t reading;
        std::vector<int> sizes;
    };
    std::vector<Tried> tried;
    // A file that begins with SQLite's header while a salt is given keeps a plaintext
    // header: the usual 32 bytes are tried first.
    const bool plainStart = std::memcmp(salt, "SQLite format 3", 16) == 0;
    // The cheapest key derivations first: a wrong format costs what its derivation
    // costs (SQLCipher 4's is 16 times SQLCipher 3's).
    std::vector<std::pair<size_t, const CipherParams*>> order;
    for (size_t r = 0; r < request.readings.size(); ++r)
        for (const CipherParams& format : request.readings[r].formats)
            order.emplace_back(r, &format);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        return DerivationCost(*a.second) < DerivationCost(*b.second);
    });
    // Page 1 authenticates: the key, its format and the page size are certain.
    for (const auto& [r, format] : order) {
        std::vector<CipherParams> variants = {*format};
        if (plainStart && format->plaintextHeader == 0) {
            variants.insert(variants.begin(), *format);
            variants.front().plaintextHeader = kUsualPlaintextHeader;
        }
        for (const CipherParams& variant : variants) {
            Tried t{std::make_unique<PageCipher>(variant, request.passphrases[r], salt), r,
                    PageSizes(variant, main)};
            if (variant.plaintextHeader != format->plaintextHeader && !t.cipher->Params().saltSet)
                continue;  // without the salt, a plaintext header cannot be read
            for (const int size : t.sizes) {
                if (size > fileSize)
                    continue;
                t.cipher->SetPageSize(size);
                if (Page1Opens(*t.cipher, main, true)) {
                    match.cipher = std::move(t.cipher);
                    match.reading = r;
                    return match;
                }
            }
            tried.push_back(std::move(t));
        }
    }
    // Page 1 fails: the key is still right when page 1's header block fits the format,
    // or when another page authenticates. Page 1 is then damaged.
    LogsSeen logs(sidecars, fileSize);
    for (Tried& t : tried) {
        for (const int size : t.sizes) {
            if (size > fileSize)
                continue;
            t.cipher->SetPageSize(size);
            if (Page1Opens(*t.cipher, main, false) ||
                OtherPageAuthenticates(*t.cipher, main, logs)) {
                match.cipher = std::move(t.cipher);
                match.reading = t.reading;
                match.page1Damaged = true;
                return match;
            }
        }
    }
    return match;
}

bool Page1Authentic(PageCipher& cipher, RawBytes& main) {
    return Page1Opens(cipher, main, true);
}

bool ApplySidecars(PageCipher& cipher, WritableBytes& main, Sidecars& sidecars) {
    const int size = cipher.PageSize();
    if (sidecars.journal) {
        const JournalLog journal = ReadJournalLog(*sidecars.journal, main.Size());
        if (journal.failed)
            return false;
        const int64_t current = main.Size();
        // A file can only have shrunk by pages the journal holds: a larger original
        // size is not one SQLite wrote, and would make a file of any size.
        const bool consistent =
            current >= 0 && int64_t{journal.originalPages} <=
                                current / size + 1 + static_cast<int64_t>(journal.records.size());
        if (journal.pageSize == size && consistent) {
            // Back to the size before the transaction, then every page as it was.
            const int64_t original = int64_t{journal.originalPages} * size;
            const std::vector<unsigned char> zeros(static_cast<size_t>(size), 0);
            if (current > original ? main.Truncate(original) != SQLITE_OK
                : current + size <= original
                    ? main.Write(zeros.data(), size, original - size) != SQLITE_OK
                    : false)
                return false;
            if (!WriteImages(*sidecars.journal, main, size, journal.records))
                return false;
        }
    }
    if (sidecars.wal) {
        const WalLog wal = ReadWalLog(*sidecars.wal);
        // Every page past the file's end has a frame: a larger database is not one
        // SQLite wrote, and would make a file of any size.
        const int64_t current = main.Size();
        const bool consistent =
            current >= 0 &&
            int64_t{wal.pages} <= current / size + 1 + static_cast<int64_t>(wal.frames.size());
        if (wal.pageSize == size && consistent) {
            // The newest committed version of each page.
            std::map<uint32_t, int64_t> newest;
            for (const LogImage& frame : wal.frames)
                newest[frame.pgno] = frame.offset;
            std::vector<LogImage> images;
            for (const auto& [pgno, offset] : newest)
                if (pgno <= wal.pages)
                    images.push_back({pgno, offset});
            if (!WriteImages(*sidecars.wal, main, size, images))
                return false;
            if (main.Size() > int64_t{wal.pages} * size &&
                main.Truncate(int64_t{wal.pages} * size) != SQLITE_OK)
                return false;
        }
    }
    return true;
}

}  // namespace rowmender
