#include "run/TableReader.h"

#include <algorithm>
#include <utility>

#include "run/DBModule.h"

namespace rowmender {

TableReader::TableReader(SQLiteDatabase& input, RowSource& source)
    : mInput(input), mSource(source) {}

void AddStepMarks(const RowRead& read, std::vector<ReadItem>& items) {
    const int64_t j = read.step;
    if ((read.kind == RowRead::Absent || read.kind == RowRead::Failed) && read.count > 1) {
        // A run of identifiers without rows (or lost alike): the last tick that going
        // through them one by one would have given.
        const int64_t last = j + (read.count - 1);  // may be 2^63 - 1
        if (last / kTickEvery > (j - 1) / kTickEvery)
            items.push_back({ReadItem::Tick, last / kTickEvery * kTickEvery});
        return;
    }
    if (j % kTickEvery == 0)
        items.push_back({ReadItem::Tick, j});
}

bool TableReader::Fill(ReadBatch& batch, size_t maxItems) {
    if (mDone)
        return false;
    const size_t limit = batch.items.size() + maxItems;
    while (batch.items.size() < limit) {
        const size_t first = batch.rows.values.size();
        const RowRead read = mSource.Next(batch.rows);
        const int64_t j = read.step;
        switch (read.kind) {
            case RowRead::End:
                mDone = true;
                return false;
            case RowRead::Failed:
                if (mInput.ErrorCode() == kResultCorrupt) {
                    batch.items.push_back({ReadItem::Corrupt, j});
                    mDone = true;
                    return false;
                }
                batch.items.push_back({ReadItem::Failed, j, 0,
                                       static_cast<size_t>(std::max<int64_t>(read.count, 1))});
                break;
            case RowRead::Row:
                batch.items.push_back({ReadItem::Row, j, first, batch.rows.values.size() - first});
                if (batch.insertSql.empty())
                    batch.insertSql = mSource.InsertSQL();
                break;
            case RowRead::Absent:
                break;
        }
        AddStepMarks(read, batch.items);
    }
    return true;
}

ReadAhead::ReadAhead(TableReader& reader, size_t batchItems, size_t queuedBatches)
    : mQueue(queuedBatches), mThread([this, &reader, batchItems] {
          try {
              for (bool more = true; more;) {
                  ReadBatch batch;
                  more = reader.Fill(batch, batchItems);
                  if (!mQueue.Push(std::move(batch)))
                      break;
              }
          } catch (...) {
              mFailure = std::current_exception();
          }
          mQueue.Close();
      }) {}

ReadAhead::~ReadAhead() {
    mQueue.Cancel();
    if (mThread.joinable())
        mThread.join();
}

bool ReadAhead::Pop(ReadBatch& batch) {
    if (mQueue.Pop(batch))
        return true;
    if (mThread.joinable())
        mThread.join();
    if (mFailure)
        std::rethrow_exception(std::exchange(mFailure, nullptr));
    return false;
}

bool BatchQueue::Push(ReadBatch&& batch) {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [&] { return mCancelled || mBatches.size() < mCapacity; });
    if (mCancelled)
        return false;
    mBatches.push_back(std::move(batch));
    mChanged.notify_all();
    return true;
}

void BatchQueue::Close() {
    std::lock_guard<std::mutex> lock(mMutex);
    mClosed = true;
    mChanged.notify_all();
}

bool BatchQueue::Pop(ReadBatch& batch) {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [&] { return mClosed || mCancelled || !mBatches.empty(); });
    if (mBatches.empty() || mCancelled)
        return false;
    batch = std::move(mBatches.front());
    mBatches.pop_front();
    mChanged.notify_all();
    return true;
}

void BatchQueue::Cancel() {
    std::lock_guard<std::mutex> lock(mMutex);
    mCancelled = true;
    mBatches.clear();
    mChanged.notify_all();
}

}  // namespace rowmender
