// An owned file descriptor, closed when it goes.
#pragma once

#include <unistd.h>

#include <utility>

namespace vell {

class LinkFd {
 public:
  explicit LinkFd(int fd = -1) : fd_(fd) {}
  LinkFd(LinkFd&& other) noexcept : fd_(other.release()) {}
  LinkFd& operator=(LinkFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  LinkFd(const LinkFd&) = delete;
  LinkFd& operator=(const LinkFd&) = delete;
  ~LinkFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace vell
