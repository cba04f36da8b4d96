// The extension module `_runner`, loaded by the `runner` package: the
// function `run` and the three classes that `run` hands to the element SDK.

#include "runner/src/lib/module_py.h"

#include <exception>

#include "runner/src/lib/memory.h"
#include "runner/src/lib/panic.h"

namespace qanto::runner::py_layer {
namespace {

PyObject* g_panic_type = nullptr;

}  // namespace

PyObject* panic_exception_type() { return g_panic_type; }

void raise(PyObject* type, const std::string& text) {
  PyErr_SetString(type, text.c_str());
  throw py::error_already_set();
}

std::string str_argument(const py::handle& value, const char* name) {
  if (!PyUnicode_Check(value.ptr())) {
    raise(PyExc_TypeError, std::string("argument '") + name + "' must be str, not " +
                               std::string(Py_TYPE(value.ptr())->tp_name));
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

bool PoisonLock::panicking() {
  // Called inside a catch block: the exception in flight decides.
  try {
    throw;
  } catch (const Panic&) {
    return true;
  } catch (const py::error_already_set& e) {
    return e.matches(panic_exception_type());
  } catch (...) {
    return false;
  }
}

}  // namespace qanto::runner::py_layer

PYBIND11_MODULE(_runner, m) {
  namespace py = pybind11;
  using namespace qanto::runner::py_layer;
  // Each function's docstring is only its text signature ("name(args)\n--\n\n"),
  // from which Python derives __text_signature__ and an empty __doc__.
  py::options options;
  options.disable_function_signatures();
  qanto::runner::keep_freed_frame_memory();

  g_panic_type = PyErr_NewException("runner.PanicException", PyExc_BaseException, nullptr);
  if (g_panic_type == nullptr) throw py::error_already_set();
  m.attr("PanicException") = py::handle(g_panic_type);

  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const qanto::runner::Panic& e) {
      PyErr_SetString(g_panic_type, e.what());
    } catch (const py::error_already_set&) {
      throw;
    } catch (const py::builtin_exception&) {
      throw;
    } catch (const std::exception& e) {
      // Any other failure inside the extension is an internal one.
      PyErr_SetString(g_panic_type, e.what());
    }
  });

  register_web_socket_server(m);
  register_element_socket_server(m);
  register_element_client(m);
  register_run(m);
}
