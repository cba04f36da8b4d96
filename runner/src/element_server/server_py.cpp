// The Python class ElementSocketServer: the element's frame input server.

#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "runner/src/element_server/server.h"
#include "runner/src/lib/memory.h"
#include "runner/src/lib/module_py.h"
#include "runner/src/lib/panic.h"

namespace qanto::runner::py_layer {
namespace {

using element_server::ReceivedFrame;
using element_server::Server;

// Allocates the bytes object uninitialised at its final size, so the content is copied only once.
// `reinterpret_steal` then takes over the one reference. Needs the interpreter lock.
py::bytes to_bytes(const frame::Bytes& bytes) {
  PyObject* object = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes.size()));
  if (object == nullptr) throw py::error_already_set();
  copy_bytes(PyBytes_AS_STRING(object), bytes.data(), bytes.size());
  return py::reinterpret_steal<py::bytes>(object);
}

class ElementSocketServer {
 public:
  ElementSocketServer() {
    auto settings = settings::get_global_settings();
    if (!settings) panic(settings.error().message());
    server_ = std::make_unique<Server>(std::move(*settings));
  }

  // Destroying the server ends its tasks, so other Python threads may run meanwhile. The explicit
  // reset keeps this inside the scope of `nogil`; left to the member's own destructor, it would
  // happen with the lock taken again.
  ~ElementSocketServer() {
    py::gil_scoped_release nogil;
    server_.reset();
  }

  void start(const py::handle& addr, const py::handle& lossless) {
    auto access = borrow_.exclusive();
    std::string address = str_argument(addr, "addr");
    // Only a real bool passes: 1 or None raises TypeError instead of being judged by its truth
    // value. The comparison with `Py_True` below relies on this.
    if (!PyBool_Check(lossless.ptr())) {
      raise(PyExc_TypeError, fmt::format("argument 'lossless': '{}' object cannot be converted to 'PyBool'",
                                         Py_TYPE(lossless.ptr())->tp_name));
    }
    auto listening = server_->start(address, lossless.ptr() == Py_True);
    if (!listening) panic(listening.error().message());
  }

  // Waits, without the interpreter lock, for the next frame.
  py::tuple wait_for_frame() {
    // Held for the whole wait, since other Python threads can call into this object while the
    // interpreter lock is released.
    auto access = borrow_.exclusive();
    // Declared outside the block so that the result outlives it; the placeholder error is
    // overwritten by the wait.
    Result<ReceivedFrame> frame = Error::New("no frame");
    {
      py::gil_scoped_release nogil;
      frame = server_->wait_for_frame();
    }
    if (!frame) panic(frame.error().message());
    // The values are copies, made before `recycle` takes the frame and its buffers away.
    py::tuple values = py::make_tuple(py::str(frame->frame_data), py::str(frame->slot), to_bytes(frame->content),
                                      to_bytes(frame->content2), py::str(frame->content_type));
    server_->recycle(std::move(*frame));
    return values;
  }

 private:
  BorrowFlag borrow_;
  std::unique_ptr<Server> server_;
};

}  // namespace

void register_element_socket_server(py::module_& m) {
  py::class_<ElementSocketServer>(m, "ElementSocketServer")
      .def(py::init<>())
      .def("start", &ElementSocketServer::start, "start($self, addr, lossless)\n--\n\n", py::arg("addr"),
           py::arg("lossless"))
      .def("wait_for_frame", &ElementSocketServer::wait_for_frame, "wait_for_frame($self)\n--\n\n");
}

}  // namespace qanto::runner::py_layer
