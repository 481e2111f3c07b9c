// The reading half of a table's copy: the steps of a RowSource (identifiers probed, or
// the table scanned) handed out in batches of items that the writing half applies in
// order. Reading and writing may run on two threads, so that the input is read while
// the output is written; the items make the outcome the same either way.
//
// Thread ownership: a TableReader uses its source (and so the input session) alone
// from its first Fill() to its last; both belong to the thread calling Fill() for that
// long. BatchQueue may be used from two threads (one producer, one consumer). A
// ReadAhead owns its reading thread: it is joined on every path out, exceptions
// included, before the ReadAhead is gone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "run/RowSource.h"

namespace rowmender {

// A progress line ("Recovered n/estimate records") every this many rows read.
inline constexpr int64_t kProgressLineEvery = 12000;
// The view's progress is reported every this many identifiers (or rows) read.
inline constexpr int64_t kTickEvery = 4096;

struct ReadItem {
    enum Kind : uint8_t {
        Row,      // the values at [offset, offset+length) of the batch's rows
        Failed,   // reading steps `step` to `step + length - 1` failed (counted, the copy
                  // goes on); `length` 0 reads as 1
        Corrupt,  // the input reported "corrupt": the run must abort; always last
        Tick,     // step `step` reached: a moment to report progress
    };
    Kind kind;
    int64_t step;  // see RowRead: the identifier probed, or the position in a scan
    size_t offset = 0;
    size_t length = 0;
};

struct ReadBatch {
    std::vector<ReadItem> items;
    RowBuffer rows;
    std::string insertSql;  // the output's INSERT for the rows' values
    void Clear() {
        items.clear();
        rows.Clear();
    }
};

// Appends the progress ticks that step `read` gives, after the step's own item: every
// few thousand identifiers, however many rows they hold, so that a reader going through
// identifiers without rows still hands out items (and so moments to stop). The same
// marks whoever reads the table (TableReader, or SQLite's copy of a healthy table).
void AddStepMarks(const RowRead& read, std::vector<ReadItem>& items);

class TableReader {
  public:
    TableReader(SQLiteDatabase& input, RowSource& source);

    // Appends the items of the next steps (about `maxItems` of them) to `batch`.
    // False once the table is done (its last items are in the batch).
    bool Fill(ReadBatch& batch, size_t maxItems);

  private:
    SQLiteDatabase& mInput;
    RowSource& mSource;
    bool mDone = false;
};

// A bounded queue of batches between the reading thread and the writing thread.
class BatchQueue {
  public:
    explicit BatchQueue(size_t capacity) : mCapacity(capacity) {}
    // Producer: false when the consumer has cancelled.
    bool Push(ReadBatch&& batch);
    void Close();
    // Consumer: false once the queue is closed and empty.
    bool Pop(ReadBatch& batch);
    void Cancel();

  private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::deque<ReadBatch> mBatches;
    size_t mCapacity;
    bool mClosed = false;
    bool mCancelled = false;
};

// Fills batches on a thread of its own and hands them out in order. The destructor
// cancels the queue and joins the thread, so no path out of the consumer (an error, an
// exception, a stop) leaves the thread running.
class ReadAhead {
  public:
    ReadAhead(TableReader& reader, size_t batchItems, size_t queuedBatches);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The next batch; false once all were handed out. Rethrows, at the end, what the
    // reading thread threw.
    bool Pop(ReadBatch& batch);

  private:
    BatchQueue mQueue;
    std::exception_ptr mFailure;  // written by the thread, read after joining it
    std::thread mThread;          // last: starts once the rest exists
};

}  // namespace rowmender
