// Which main window of this user's running copies of the program this one is: the
// first free of numbered slots, each held by a lock file in the user's runtime folder
// for as long as the window lives. A copy that ends, even by a crash, frees its slot
// (a lock whose process is gone is stale and taken over). The window cascades by its
// slot's number, so that a second copy does not open exactly on top of the first.
//
// Thread ownership: main thread only.
#pragma once

#include <QLockFile>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <memory>

class WindowSlot {
  public:
    // The slots live in `folder`; by default the user's runtime folder (or, without
    // one, a folder of this user's in the temporary folder).
    explicit WindowSlot(const QString& folder = DefaultFolder());
    WindowSlot(const WindowSlot&) = delete;
    WindowSlot& operator=(const WindowSlot&) = delete;

    // 0 for the first window; the number of slots when every slot is taken (or the
    // folder cannot hold them: then 0).
    int Index() const { return mIndex; }

    // Where a window of `size` goes on `available` (a screen's available geometry):
    // centred, then moved down and right by `step` per slot, starting over from the
    // centre once the next step would leave the screen.
    static QPoint Cascade(const QRect& available, QSize size, int index, int step = 28);

    static QString DefaultFolder();
    static constexpr int kSlots = 32;

  private:
    std::unique_ptr<QLockFile> mLock;
    int mIndex = 0;
};
