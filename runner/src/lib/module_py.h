#pragma once

// Shared parts of the Python layer of the extension module `_runner`.

#include <pybind11/pybind11.h>

#include <mutex>
#include <string>

namespace qanto::runner::py_layer {

namespace py = pybind11;

// The extension's PanicException type (derived from BaseException).
PyObject* panic_exception_type();

// Raises a Python exception of `type` with `text`.
[[noreturn]] void raise(PyObject* type, const std::string& text);

// The text of a str argument; TypeError naming the argument for other types.
std::string str_argument(const py::handle& value, const char* name);

// The shared/exclusive access of a Python object to its state: a call that
// needs exclusive access while another call is in progress, or a shared
// call during an exclusive one, raises RuntimeError. Only the thread that
// holds the interpreter lock uses it.
class BorrowFlag {
 public:
  class Guard {
   public:
    explicit Guard(int* state, bool exclusive) : state_(state), exclusive_(exclusive) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (exclusive_) {
        *state_ = 0;
      } else {
        --*state_;
      }
    }

   private:
    int* state_;
    bool exclusive_;
  };

  Guard exclusive() {
    if (state_ != 0) raise(PyExc_RuntimeError, "Already borrowed");
    state_ = -1;
    return Guard(&state_, true);
  }
  Guard shared() {
    if (state_ < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
    ++state_;
    return Guard(&state_, false);
  }

 private:
  int state_ = 0;  // > 0: shared calls in progress; -1: one exclusive call
};

// A mutex that a failure (Panic) while it is held leaves poisoned: later
// acquisitions fail with PanicException too.
class PoisonLock {
 public:
  template <typename F>
  auto with(F&& f) {
    std::unique_lock lock(mu_);
    if (poisoned_) raise(panic_exception_type(), "the lock is poisoned by an earlier failure");
    try {
      return f();
    } catch (...) {
      if (panicking()) poisoned_ = true;
      throw;
    }
  }

 private:
  static bool panicking();

  std::mutex mu_;
  bool poisoned_ = false;
};

void register_web_socket_server(py::module_& m);
void register_element_socket_server(py::module_& m);
void register_element_client(py::module_& m);
void register_run(py::module_& m);

}  // namespace qanto::runner::py_layer
