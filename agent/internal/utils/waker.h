#pragma once

namespace qanto::utils {

// A pipe that wakes a poll loop from another thread: the loop polls fd()
// for reading, another thread calls Wake(). Both ends are non-blocking.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // False when the pipe could not be created; fd() is then -1.
  bool ok() const { return fds_[0] >= 0; }
  int fd() const { return fds_[0]; }
  void Wake();
  // Takes every pending wake-up, so the next poll waits again.
  void Drain();

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace qanto::utils
