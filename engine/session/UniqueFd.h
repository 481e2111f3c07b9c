// A file descriptor owned by one object: closed when it goes, never copied.
//
// Contract: Get() is the descriptor (-1: none); Release() hands it over, after which
// nothing closes it here. No system call but close(); nothing throws.
//
// Thread ownership: the thread that holds it.
#pragma once

#include <unistd.h>

namespace rowmender {

class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : mFd(fd) {}
    ~UniqueFd() {
        if (mFd >= 0)
            close(mFd);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int Get() const { return mFd; }
    int Release() {
        const int fd = mFd;
        mFd = -1;
        return fd;
    }

  private:
    int mFd;
};

}  // namespace rowmender
