/*
 * Shows one table of an SQLite output database as a Qt table model, reading rows lazily in blocks
 * of kBlockRows and keeping at most kKeptBlocks of them, dropping the least recently used.
 * SetTable clears the cache, and ChooseKey decides how rows are reached: by rowid, by primary key,
 * or by position with LIMIT/OFFSET. data and headerData go through BlockOf, which reads a missing
 * block with ReadBlock. ReadBlock asks NearestOrigin for the start that skips fewest rows: the
 * table's start or end, a neighbouring cached block's first or last key, or a rowid computed
 * directly when rowids have no gaps. Cells keep a shortened text that data formats for each role.
 */
#include "OutputTableModel.h"

#include <sqlite3.h>

#include <QColor>
#include <QFont>

#include <algorithm>

#include "session/SQLiteDatabase.h"
#include "session/Text.h"

namespace {

// A prepared statement of the model's own, finalized when it goes.
struct Statement {
    sqlite3_stmt* stmt = nullptr;
    Statement(sqlite3* db, const std::string& sql) {
        // On failure whatever stmt holds is finalized and null marks the failure, which operator
        // bool then reports.
        if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) !=
            SQLITE_OK) {
            sqlite3_finalize(stmt);
            stmt = nullptr;
        }
    }
    // sqlite3_finalize accepts a null statement, so a Statement whose prepare failed can still be
    // destroyed.
    ~Statement() { sqlite3_finalize(stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    explicit operator bool() const { return stmt != nullptr; }
};

QString Utf8(const unsigned char* text, int bytes) {
    return QString::fromUtf8(reinterpret_cast<const char*>(text), bytes);
}

QString LastError(sqlite3* db) {
    return QString::fromUtf8(sqlite3_errmsg(db));
}

// The names SQLite gives the rowid, unless a column takes the name.
std::string RowidName(const QStringList& columns) {
    for (const char* name : {"rowid", "_rowid_", "oid"})
        if (!columns.contains(QString::fromLatin1(name), Qt::CaseInsensitive))
            return name;
    return {};
}

// A text on one line: line ends and other control characters as their pictures.
QString OneLine(const QString& text) {
    // Each control character below 0x20 maps to its Unicode control picture, for example tab 0x09
    // to U+2409 and CR to U+240D, while newline gets the return arrow instead.
    QString out = text;
    for (QChar& c : out) {
        if (c == QChar('\n'))
            c = QChar(0x21B5);  // ↵
        else if (c.unicode() < 0x20)
            c = QChar(0x2400 + c.unicode());
        else if (c.unicode() == 0x7F)
            c = QChar(0x2421);
    }
    return out;
}

}  // namespace

// Frees the copies made by sqlite3_value_dup that a Key holds.
void OutputTableModel::ValueDeleter::operator()(sqlite3_value* v) const {
    sqlite3_value_free(v);
}

OutputTableModel::OutputTableModel(std::shared_ptr<rowmender::SQLiteDatabase> db, QObject* parent)
    : QAbstractTableModel(parent), mDb(std::move(db)) {}

OutputTableModel::~OutputTableModel() = default;

// Keeps ordinary and virtual tables of the main schema, drops SQLite's own sqlite_ tables, and
// sorts the names case-insensitively.
QStringList OutputTableModel::Tables(rowmender::SQLiteDatabase& db, QString* error) {
    QStringList names;
    sqlite3* h = db.Handle();
    if (!h) {
        if (error)
            *error = "The output is not open.";
        return names;
    }
    Statement q(h, "SELECT name, type FROM pragma_table_list WHERE schema = 'main';");
    if (!q) {
        if (error)
            *error = LastError(h);
        return names;
    }
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(q.stmt)) == SQLITE_ROW) {
        const QString name = Utf8(sqlite3_column_text(q.stmt, 0), sqlite3_column_bytes(q.stmt, 0));
        const QString type = Utf8(sqlite3_column_text(q.stmt, 1), sqlite3_column_bytes(q.stmt, 1));
        if ((type == "table" || type == "virtual") &&
            !name.startsWith("sqlite_", Qt::CaseInsensitive))
            names << name;
    }
    // A step that fails partway sets the error but still returns the names read before it.
    if (rc != SQLITE_DONE && error)
        *error = LastError(h);
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        return QString::compare(a, b, Qt::CaseInsensitive) < 0;
    });
    return names;
}

// The cache and the use list are cleared together because each Block keeps an iterator into mUse;
// the mode falls back to Position until ChooseKey picks another.
void OutputTableModel::Reset() {
    mBlocks.clear();
    mUse.clear();
    mStats = {};
    mColumns.clear();
    mKeyColumns.clear();
    mMode = Mode::Position;
    mRows = 0;
    mDense = false;
    mMinRowid = 0;
    mError.clear();
}

// An empty name gives a model with no rows or columns; on failure the columns are cleared so views
// show nothing and mError holds the reason.
bool OutputTableModel::SetTable(const QString& table) {
    beginResetModel();
    Reset();
    mTable = table;
    bool ok = table.isEmpty() || ChooseKey();
    if (!ok)
        mColumns.clear();
    endResetModel();
    return ok;
}

QString OutputTableModel::Access() const {
    switch (mMode) {
        case Mode::Rowid:
            return "rowid";
        case Mode::PrimaryKey:
            return "primary key";
        case Mode::Position:
            break;
    }
    return "position";
}

bool OutputTableModel::ChooseKey() {
    sqlite3* h = mDb ? mDb->Handle() : nullptr;
    if (!h) {
        mError = "The output is not open.";
        return false;
    }
    const std::string name = rowmender::QuoteIdentifier(mTable.toStdString());
    {
        // LIMIT 0 returns no rows but still yields the result's column names, which are the
        // columns data and headerData index by.
        Statement q(h, "SELECT * FROM " + name + " LIMIT 0;");
        if (!q) {
            mError = LastError(h);
            return false;
        }
        for (int i = 0; i < sqlite3_column_count(q.stmt); ++i)
            mColumns << QString::fromUtf8(sqlite3_column_name(q.stmt, i));
    }
    // Every column, hidden ones too (a rowid name they take is not the rowid), and the
    // primary key's columns in key order.
    QStringList all;
    std::vector<std::pair<int, std::string>> pk;
    {
        // pk is the column's 1-based place in the primary key and 0 for other columns; if this
        // query fails, all and pk stay empty and the rowid name tried is plain "rowid".
        Statement q(h, "SELECT name, pk FROM pragma_table_xinfo(?1, 'main');");
        if (q) {
            const std::string bare = mTable.toStdString();
            sqlite3_bind_text(q.stmt, 1, bare.c_str(), static_cast<int>(bare.size()),
                              SQLITE_TRANSIENT);
            while (sqlite3_step(q.stmt) == SQLITE_ROW) {
                const QString column =
                    Utf8(sqlite3_column_text(q.stmt, 0), sqlite3_column_bytes(q.stmt, 0));
                all << column;
                if (const int k = sqlite3_column_int(q.stmt, 1); k > 0)
                    pk.emplace_back(k, rowmender::QuoteIdentifier(column.toStdString()));
            }
        }
    }
    // Sorting the pairs by their pk number puts the key columns in key order.
    std::sort(pk.begin(), pk.end());
    // The rowid, when the table has one SQLite can seek; else the primary key.
    auto seekable = [&](const std::vector<std::string>& keys) {
        std::string list;
        for (const std::string& k : keys)
            list += (list.empty() ? "" : ", ") + k;
        Statement q(h, "SELECT " + list + " FROM " + name + " ORDER BY " + list + " LIMIT 1;");
        return static_cast<bool>(q);
    };
    // If neither the rowid nor the primary key works, mMode stays Position and mKeyColumns stays
    // empty.
    if (const std::string rowid = RowidName(all); !rowid.empty() && seekable({rowid})) {
        mMode = Mode::Rowid;
        mKeyColumns = {rowid};
    } else if (!pk.empty()) {
        for (const auto& column : pk)
            mKeyColumns.push_back(column.second);
        if (seekable(mKeyColumns))
            mMode = Mode::PrimaryKey;
        else
            mKeyColumns.clear();
    }

    Statement count(h, mMode == Mode::Rowid ? "SELECT count(*), min(" + mKeyColumns[0] + "), max(" +
                                                  mKeyColumns[0] + ") FROM " + name + ";"
                                            : "SELECT count(*) FROM " + name + ";");
    if (!count || sqlite3_step(count.stmt) != SQLITE_ROW) {
        mError = LastError(h);
        return false;
    }
    mRows = sqlite3_column_int64(count.stmt, 0);
    // Example: 10 rows with min 5 and max 14 give 14 - 5 = 9 = 10 - 1, so the rows are dense and
    // the row at position r has rowid 5 + r; with min -3 and max 6 the unsigned difference is
    // still 9.
    if (mMode == Mode::Rowid && mRows > 0) {
        mMinRowid = sqlite3_column_int64(count.stmt, 1);
        const int64_t max = sqlite3_column_int64(count.stmt, 2);
        // max - min + 1 == rows, in unsigned arithmetic so that no sum overflows.
        mDense = static_cast<uint64_t>(max) - static_cast<uint64_t>(mMinRowid) ==
                 static_cast<uint64_t>(mRows - 1);
    }
    return true;
}

int OutputTableModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid())
        return 0;
    // Qt counts rows in int, so rows past INT32_MAX cannot be reached.
    return static_cast<int>(std::min<int64_t>(mRows, INT32_MAX));
}

int OutputTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(mColumns.size());
}

Qt::ItemFlags OutputTableModel::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
}

// mUse lists block numbers from most to least recently used; each block stores its own iterator so
// that moving it to the front needs no search, and listed guards its first touch, when that
// iterator is not yet set.
void OutputTableModel::Touch(int number, Block& block) const {
    if (block.listed)
        mUse.erase(block.used);
    mUse.push_front(number);
    block.used = mUse.begin();
    block.listed = true;
}

// Block number is row / kBlockRows; the members this const method changes are the cache and its
// use list.
const OutputTableModel::Block* OutputTableModel::BlockOf(int row) const {
    if (row < 0 || row >= rowCount())
        return nullptr;
    const int number = row / kBlockRows;
    auto it = mBlocks.find(number);
    if (it == mBlocks.end()) {
        Block block;
        ReadBlock(number, block);
        it = mBlocks.emplace(number, std::move(block)).first;
        Touch(number, it->second);
        // The new block has just been put at the front, so the loop removes older blocks from the
        // back.
        while (mBlocks.size() > kKeptBlocks) {
            const int oldest = mUse.back();
            mUse.pop_back();
            mBlocks.erase(oldest);
        }
    } else {
        Touch(number, it->second);
    }
    const Block& block = it->second;
    // A short or empty block, from a failed read or a table that changed, gives null for rows it
    // lacks.
    return static_cast<size_t>(row - number * kBlockRows) < block.rows.size() ? &block : nullptr;
}

// Keyed queries select the key columns ahead of *, and ReadBlock strips them off again. With keys
// a, b going backward from a key the query is: SELECT a, b, * FROM t WHERE (a, b) < (?1, ?2) ORDER
// BY a DESC, b DESC LIMIT :limit OFFSET :skip. The named parameters are numbered after ?1..?n.
std::string OutputTableModel::BlockQuery(bool backward, bool keyed) const {
    const std::string name = rowmender::QuoteIdentifier(mTable.toStdString());
    if (mMode == Mode::Position)
        return "SELECT * FROM " + name + " LIMIT :limit OFFSET :skip;";
    std::string keys, order, params;
    for (size_t i = 0; i < mKeyColumns.size(); ++i) {
        keys += (i ? ", " : "") + mKeyColumns[i];
        order += (i ? ", " : "") + mKeyColumns[i] + (backward ? " DESC" : "");
        params += (i ? ", ?" : "?") + std::to_string(i + 1);
    }
    std::string sql = "SELECT " + keys + ", * FROM " + name;
    if (keyed)
        sql += " WHERE (" + keys + ") " + (backward ? "<" : ">") + " (" + params + ")";
    return sql + " ORDER BY " + order + " LIMIT :limit OFFSET :skip;";
}

// Picks the start that skips fewest rows. A start of 900 and a want of 100 in a 1000-row table
// give fromEnd 0 < 900, so reading backward from the end skips nothing.
OutputTableModel::Origin OutputTableModel::NearestOrigin(int number, int64_t start,
                                                         int64_t want) const {
    Origin o;
    o.skip = start;  // from the table's start
    if (mMode == Mode::Position)
        return o;
    if (mDense) {
        o.skip = 0;  // the block's first rowid is known
        return o;
    }
    // Reading backward needs no key: descending order starts at the table's last row.
    if (const int64_t fromEnd = mRows - (start + want); fromEnd < o.skip) {
        o.skip = fromEnd;
        o.backward = true;
    }
    // Before the first key of the nearest block read after this one.
    if (auto after = mBlocks.upper_bound(number);
        after != mBlocks.end() && !after->second.first.empty()) {
        // A cached block whose number is after this one starts at after->first * kBlockRows, so
        // reading backward below its first key skips just the rows between.
        const int64_t between = int64_t{after->first} * kBlockRows - (start + want);
        if (between < o.skip) {
            o = {true, &after->second.first, between};
        }
    }
    // After the last key of the nearest whole block read before this one.
    if (auto before = mBlocks.lower_bound(number); before != mBlocks.begin()) {
        --before;
        const Block& b = before->second;
        // Only a full block is used, because its last key then sits exactly at (before->first + 1)
        // * kBlockRows - 1; with <= a tie prefers this forward read.
        const int64_t between = start - (int64_t{before->first} + 1) * kBlockRows;
        if (b.rows.size() == static_cast<size_t>(kBlockRows) && !b.last.empty() &&
            between <= o.skip)
            o = {false, &b.last, between};
    }
    return o;
}

// The last block may hold fewer than kBlockRows rows; past the end, or with no database handle,
// the block stays empty.
void OutputTableModel::ReadBlock(int number, Block& block) const {
    sqlite3* h = mDb ? mDb->Handle() : nullptr;
    const int64_t start = int64_t{number} * kBlockRows;
    const int64_t want = std::min<int64_t>(kBlockRows, mRows - start);
    if (!h || want <= 0)
        return;
    const Origin origin = NearestOrigin(number, start, want);
    const bool backward = origin.backward;
    const Key* from = origin.from;
    const int64_t skip = origin.skip;
    // Rowids greater than min + start - 1 begin at the row at position start: with min 5 and start
    // 200 the query asks for rowid > 204 and gets 205 first.
    const int64_t denseFrom = mDense && start > 0 ? mMinRowid + (start - 1) : 0;
    const bool keyed = from != nullptr || (mDense && start > 0);
    Statement q(h, BlockQuery(backward, keyed));
    if (!q) {
        mError = LastError(h);
        return;
    }
    if (mDense && start > 0)
        sqlite3_bind_int64(q.stmt, 1, denseFrom);
    else if (from)
        for (size_t i = 0; i < from->size(); ++i)
            sqlite3_bind_value(q.stmt, static_cast<int>(i + 1), (*from)[i].get());
    // :limit and :skip are looked up by name because their numbers depend on how many key
    // parameters come before them.
    sqlite3_bind_int64(q.stmt, sqlite3_bind_parameter_index(q.stmt, ":limit"), want);
    sqlite3_bind_int64(q.stmt, sqlite3_bind_parameter_index(q.stmt, ":skip"), skip);

    const int keys = static_cast<int>(mKeyColumns.size());
    const int columns = sqlite3_column_count(q.stmt);
    Key first, last;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(q.stmt)) == SQLITE_ROW) {
        Key key;
        for (int i = 0; i < keys; ++i)
            key.emplace_back(sqlite3_value_dup(sqlite3_column_value(q.stmt, i)));
        if (block.rows.empty())
            first = std::move(key);
        else
            last = std::move(key);
        if (mMode == Mode::Rowid)
            block.rowids.push_back(sqlite3_column_int64(q.stmt, 0));
        std::vector<Cell> row;
        row.reserve(static_cast<size_t>(std::max(columns - keys, 0)));
        for (int c = keys; c < columns; ++c)
            row.push_back(ReadCell(q.stmt, c));
        block.rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE)
        mError = LastError(h);
    // With one row, last would stay empty because only later rows set it, so it gets a copy of
    // first.
    if (block.rows.size() == 1)
        for (const ValuePtr& v : first)
            last.emplace_back(sqlite3_value_dup(v.get()));
    // A backward read returns rows last first; reversing restores table order, and its first and
    // last keys trade places.
    if (backward) {
        std::reverse(block.rows.begin(), block.rows.end());
        std::reverse(block.rowids.begin(), block.rowids.end());
        std::swap(first, last);
    }
    block.first = std::move(first);
    block.last = std::move(last);
    // Counters of the work each read cost: queries, rows read and skipped, virtual machine steps
    // and sorts.
    ++mStats.blockQueries;
    mStats.rowsRead += static_cast<int64_t>(block.rows.size());
    mStats.rowsSkipped += skip;
    mStats.vmSteps += sqlite3_stmt_status(q.stmt, SQLITE_STMTSTATUS_VM_STEP, 0);
    mStats.sorts += sqlite3_stmt_status(q.stmt, SQLITE_STMTSTATUS_SORT, 0);
}

// Numbers are kept as SQLite's own text for them; text and blobs record their full size in bytes,
// but only a part of their content is kept.
OutputTableModel::Cell OutputTableModel::ReadCell(void* statement, int column) const {
    auto* stmt = static_cast<sqlite3_stmt*>(statement);
    Cell cell;
    cell.type = sqlite3_column_type(stmt, column);
    switch (cell.type) {
        case SQLITE_INTEGER:
        case SQLITE_FLOAT:
            cell.text = Utf8(sqlite3_column_text(stmt, column), sqlite3_column_bytes(stmt, column));
            break;
        case SQLITE_TEXT: {
            const unsigned char* p = sqlite3_column_text(stmt, column);
            const int bytes = sqlite3_column_bytes(stmt, column);
            cell.size = bytes;
            int kept = std::min(bytes, kKeptTextBytes);
            // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back until
            // it falls at a character's first byte.
            while (kept < bytes && kept > 0 && (p[kept] & 0xC0) == 0x80)
                --kept;  // whole characters only
            cell.text = Utf8(p, kept);
            break;
        }
        case SQLITE_BLOB: {
            const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, column));
            const int bytes = sqlite3_column_bytes(stmt, column);
            cell.size = bytes;
            cell.text =
                QString::fromLatin1(QByteArray(p, std::min(bytes, kShownBlobBytes)).toHex(' '));
            break;
        }
        default:
            cell.type = SQLITE_NULL;
            break;
    }
    return cell;
}

QVariant OutputTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.column() >= columnCount())
        return {};
    const Block* block = BlockOf(index.row());
    if (!block)
        return {};
    const auto& row = block->rows[static_cast<size_t>(index.row() % kBlockRows)];
    if (static_cast<size_t>(index.column()) >= row.size())
        return {};
    const Cell& cell = row[static_cast<size_t>(index.column())];
    // Text counts as cut when it is longer than kShownChars here or was already shortened when
    // read.
    const bool cut =
        cell.type == SQLITE_TEXT && (cell.text.size() > kShownChars || cell.size > kKeptTextBytes);
    switch (role) {
        case kTypeRole:
            return cell.type;
        case Qt::DisplayRole:
            switch (cell.type) {
                case SQLITE_NULL:
                    return QStringLiteral("NULL");
                case SQLITE_TEXT:
                    return cut ? OneLine(cell.text.left(kShownChars)) + QChar(0x2026)
                               : OneLine(cell.text);
                case SQLITE_BLOB:
                    // Example: a 3-byte blob whose text is "01 02 03" shows as "BLOB, 3 bytes: 01
                    // 02 03", an empty blob as "BLOB, 0 bytes", and an ellipsis follows when more
                    // bytes exist than are shown.
                    return QString("BLOB, %1 bytes%2%3")
                        .arg(cell.size)
                        .arg(cell.size > 0 ? ": " + cell.text : QString())
                        .arg(cell.size > kShownBlobBytes ? QString(QChar(0x2026)) : QString());
                default:
                    return cell.text;
            }
        case Qt::ToolTipRole:
            if (cell.type == SQLITE_NULL)
                return QStringLiteral("NULL: no value");
            if (cell.type == SQLITE_BLOB)
                return QString("A blob of %1 bytes").arg(cell.size);
            // The tooltip holds the whole kept text when the cell is cut or spans lines, adding
            // the full byte count when the text was shortened when read.
            if (cut || cell.text.contains('\n'))
                return cell.size > kKeptTextBytes
                           ? cell.text + QChar(0x2026) +
                                 QString("\n(%1 bytes of text in all)").arg(cell.size)
                           : cell.text;
            return {};
        case Qt::FontRole:
            if (cell.type == SQLITE_NULL || cell.type == SQLITE_BLOB) {
                QFont font;
                font.setItalic(true);
                return font;
            }
            return {};
        case Qt::ForegroundRole:
            if (cell.type == SQLITE_NULL)
                return QColor(128, 128, 128);
            if (cell.type == SQLITE_BLOB)
                return QColor(0, 90, 140);
            return {};
        case Qt::TextAlignmentRole:
            if (cell.type == SQLITE_INTEGER || cell.type == SQLITE_FLOAT)
                return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
            return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
        default:
            return {};
    }
}

// In rowid mode the vertical header shows each row's rowid, which loads and touches that row's
// block; otherwise, or if the block is missing, it shows the 1-based position.
QVariant OutputTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal) {
        if (role == Qt::DisplayRole && section >= 0 && section < mColumns.size())
            return mColumns[section];
        return {};
    }
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole)
        return {};
    if (mMode == Mode::Rowid) {
        if (const Block* block = BlockOf(section)) {
            const int64_t rowid = block->rowids[static_cast<size_t>(section % kBlockRows)];
            return role == Qt::DisplayRole ? QVariant(QString::number(rowid))
                                           : QVariant(QString("rowid %1").arg(rowid));
        }
    }
    return role == Qt::DisplayRole ? QVariant(section + 1) : QVariant();
}
