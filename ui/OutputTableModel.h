// One table of a run's output, read-only, in a grid that reads its rows in blocks as the
// view asks for them. Rows are read through SQLite's C API on the session's connection.
//
// How rows are found: the table's rows are counted once when it is chosen; its minimum
// and maximum rowid are looked up (two index seeks). A block of rows is read by its key
// (rowid, or the primary key of a table without rowids): after the last key of the block
// before it, before the first key of the block after it, from the table's start or back
// from its end, whichever is nearest, skipping only the rows between that point and the
// block. When the rowids run without gaps, a block's first rowid is known outright. A
// table that cannot be read by a key (a virtual table without rowids) is read by
// position. So the last rows of a million-row table cost one block, never the rows
// before them. Blocks are kept, the least recently used dropped first.
//
// Values: NULL shows as "NULL" in italics and the placeholder colour; a blob as its size
// and first bytes in hexadecimal; text as one line, long texts cut with an ellipsis (the
// tool tip shows more). A read that fails leaves the rest of its block empty and sets
// Error().
//
// Thread ownership: main thread only, like the session it shares.
#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <QStringList>

#include <list>
#include <map>
#include <memory>
#include <vector>

namespace rowmender {
class SQLiteDatabase;
}
struct sqlite3_value;

class OutputTableModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    static constexpr int kBlockRows = 256;
    static constexpr size_t kKeptBlocks = 32;
    // Text kept per value: what the tool tip shows at most.
    static constexpr int kKeptTextBytes = 1024;
    // Characters a cell shows before the ellipsis.
    static constexpr int kShownChars = 80;
    // Bytes of a blob shown in hexadecimal.
    static constexpr int kShownBlobBytes = 16;

    explicit OutputTableModel(std::shared_ptr<rowmender::SQLiteDatabase> db,
                              QObject* parent = nullptr);
    ~OutputTableModel() override;

    // The output's tables: ordinary and virtual tables of the main schema, without
    // SQLite's own and the shadow tables of virtual ones, in name order. Empty, with
    // `error` set, when the schema cannot be read.
    static QStringList Tables(rowmender::SQLiteDatabase& db, QString* error = nullptr);

    // Shows `table` (empty: nothing). False, with Error() set, when it cannot be read.
    bool SetTable(const QString& table);
    const QString& Table() const { return mTable; }
    // The last failure, or empty.
    const QString& Error() const { return mError; }
    // How the rows are found: "rowid", "primary key" or "position".
    QString Access() const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // The storage class of a cell (SQLITE_INTEGER, ..., SQLITE_NULL), reading its block.
    static constexpr int kTypeRole = Qt::UserRole + 1;

    // What reading has cost since SetTable: block queries, the rows they returned, the
    // rows they stepped over (OFFSET), the steps of SQLite's virtual machine for them (a
    // keyed seek costs a handful per row returned), and the sorts they needed (none when
    // the key's order is the table's).
    struct Statistics {
        int64_t blockQueries = 0;
        int64_t rowsRead = 0;
        int64_t rowsSkipped = 0;
        int64_t vmSteps = 0;
        int64_t sorts = 0;
    };
    const Statistics& Stats() const { return mStats; }
    // Blocks currently kept.
    size_t KeptBlocks() const { return mBlocks.size(); }

  private:
    struct ValueDeleter {
        void operator()(sqlite3_value* v) const;
    };
    using ValuePtr = std::unique_ptr<sqlite3_value, ValueDeleter>;
    using Key = std::vector<ValuePtr>;
    struct Cell {
        int type = 0;
        int64_t size = 0;  // bytes of a text or blob
        QString text;      // a number's text, the start of a text, a blob's first bytes
    };
    struct Block {
        std::vector<std::vector<Cell>> rows;
        std::vector<int64_t> rowids;    // tables read by rowid
        Key first, last;                // keys of the first and last row
        std::list<int>::iterator used;  // its place in mUse, once listed
        bool listed = false;
    };
    enum class Mode { Rowid, PrimaryKey, Position };

    void Reset();
    bool ChooseKey();
    // The block holding `row`, read when it is not kept; null when the row is past what
    // the block could read.
    const Block* BlockOf(int row) const;
    void ReadBlock(int number, Block& block) const;
    // Where block `number` (rows start .. start + want - 1) is read from: forward after a
    // key or from the table's start, or backward before a key or from its end; the rows
    // stepped over on the way.
    struct Origin {
        bool backward = false;
        const Key* from = nullptr;  // null: the table's start or end
        int64_t skip = 0;
    };
    Origin NearestOrigin(int number, int64_t start, int64_t want) const;
    // The query of a block: forward (after the key bound as ?1.., or from the start) or
    // backward (before the key, or from the end), :limit rows after skipping :skip.
    std::string BlockQuery(bool backward, bool keyed) const;
    Cell ReadCell(void* stmt, int column) const;
    void Touch(int number, Block& block) const;

    std::shared_ptr<rowmender::SQLiteDatabase> mDb;
    QString mTable;
    mutable QString mError;
    QStringList mColumns;
    std::vector<std::string> mKeyColumns;  // quoted, in key order
    Mode mMode = Mode::Position;
    int64_t mRows = 0;
    bool mDense = false;  // rowids mMinRowid .. mMinRowid + mRows - 1, none missing
    int64_t mMinRowid = 0;
    // Blocks read, by number, and their use, most recent first (the view asks from const
    // functions).
    mutable std::map<int, Block> mBlocks;
    mutable std::list<int> mUse;
    mutable Statistics mStats;
};
