// The Python class ElementClient: the element's frame output client.

#include <climits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "runner/src/element_client/client.h"
#include "runner/src/frame/frame_data_py.h"
#include "runner/src/lib/module_py.h"
#include "runner/src/lib/panic.h"

namespace qanto::runner::py_layer {
namespace {

using element_client::Client;

// The name comes from the object's own Python type: passing 1 as lossless gives "argument
// 'lossless': 'int' object cannot be converted to 'PyBool'".
[[noreturn]] void raise_type(const py::handle& value, const char* name, const char* target) {
  raise(PyExc_TypeError, fmt::format("argument '{}': '{}' object cannot be converted to '{}'", name,
                                     Py_TYPE(value.ptr())->tp_name, target));
}

// Runs a conversion; a TypeError it raises is prefixed with the argument's
// name, any other exception passes unchanged.
template <typename F>
auto converted(const char* name, F&& convert) {
  try {
    return convert();
  } catch (py::error_already_set& e) {
    // The bare throw passes on the exception being handled, so an IndexError from a sequence keeps
    // its type and text.
    if (!e.matches(PyExc_TypeError)) throw;
    std::string text = py::str(e.value());
    raise(PyExc_TypeError, fmt::format("argument '{}': {}", name, text));
  }
}

bool bool_argument(const py::handle& value, const char* name) {
  // Only True and False pass; 0, 1 and None raise TypeError, since truthiness is not consulted.
  if (!PyBool_Check(value.ptr())) raise_type(value, name, "PyBool");
  return value.ptr() == Py_True;
}

std::int32_t i32_argument(const py::handle& value, const char* name) {
  // bool is a subclass of int, so True is accepted here and becomes 1; a float is refused.
  if (!PyLong_Check(value.ptr())) raise_type(value, name, "PyLong");
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  // -1 is also a valid value, so only a pending Python error marks failure. An int too large for
  // long long returns -1 with no error set and is caught by the overflow test below.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  // Two limits apply: 2**70 sets overflow, while 2147483648 fits in long long, leaves overflow at
  // 0 and fails the INT32_MAX comparison.
  if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
    raise(PyExc_OverflowError, fmt::format("argument '{}': out of range integral type conversion attempted", name));
  }
  return static_cast<std::int32_t>(v);
}

// The bytes of a bytes argument; valid while the caller holds the object.
std::span<const std::uint8_t> bytes_argument(const py::handle& value, const char* name) {
  if (!PyBytes_Check(value.ptr())) raise_type(value, name, "PyBytes");
  char* data = nullptr;
  Py_ssize_t size = 0;
  // Because the size is asked for, contents with embedded zero bytes are accepted and keep their
  // full length.
  if (PyBytes_AsStringAndSize(value.ptr(), &data, &size) != 0) throw py::error_already_set();
  return {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
}

std::vector<frame::HostSlot> host_slots_argument(const py::handle& value) {
  return converted("addrs", [&] {
    // A str is itself a sequence, so without this test "down" would be read as four one-character
    // items.
    if (PyUnicode_Check(value.ptr())) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
    if (!PySequence_Check(value.ptr())) raise_type(value, "addrs", "Sequence");
    auto sequence = py::reinterpret_borrow<py::sequence>(value);
    std::vector<frame::HostSlot> slots;
    const Py_ssize_t n = PySequence_Size(value.ptr());
    // The size is -1 when the object's __len__ raises; this must be caught before the cast to
    // size_t turns it into a huge reservation.
    if (n < 0) throw py::error_already_set();
    slots.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) slots.push_back(frame::host_slot_from_python(sequence[i]));
    return slots;
  });
}

// A dict of str to str, read and checked only.
void string_map_argument(const py::handle& value, const char* name) {
  if (!PyDict_Check(value.ptr())) raise_type(value, name, "PyDict");
  for (auto [k, v] : py::reinterpret_borrow<py::dict>(value)) {
    str_argument(k, name);
    str_argument(v, name);
  }
}

class ElementClient {
 public:
  // The flag is checked before the settings are read, so a wrong argument type is reported first.
  explicit ElementClient(const py::handle& lossless) {
    const bool lossless_flag = bool_argument(lossless, "lossless");
    auto settings = settings::get_global_settings();
    if (!settings) panic(settings.error().message());
    client_ = std::make_unique<Client>(lossless_flag, std::move(*settings));
  }

  ~ElementClient() {
    // Members are destroyed only after this body, when the GIL is held again. The explicit reset
    // makes the client's teardown happen while other Python threads can run.
    py::gil_scoped_release nogil;
    client_.reset();
  }

  // Unlike the sends, this keeps the GIL and the borrow for the whole call. It can wait for turn_
  // with the GIL held only because the sends give up turn_ before they take the GIL back.
  void start(const py::handle& addrs, const py::handle& host_by_key) {
    auto access = borrow_.exclusive();
    std::vector<frame::HostSlot> slots = host_slots_argument(addrs);
    string_map_argument(host_by_key, "_host_by_key");
    std::lock_guard turn(turn_);
    if (auto started = client_->start(slots); !started) panic(started.error().message());
  }

  // Works in two phases: every argument is converted under the GIL and the borrow, then the client
  // sends from plain C++ values without the GIL.
  void send(const py::handle& message_type, const py::handle& slot, const py::handle& process_frame_data,
            const py::handle& route, const py::handle& content_type, const py::handle& content,
            const py::handle& content2) {
    std::int32_t type = 0;
    frame::FrameData frame_data;
    std::string route_text, content_type_text;
    std::span<const std::uint8_t> first, second;
    {
      // Python code that the conversions run cannot call this object.
      auto access = borrow_.exclusive();
      type = i32_argument(message_type, "message_type");
      // Checked for its type only; the slots that frames carry are those given to start.
      str_argument(slot, "_slot");
      frame_data = converted("process_frame_data", [&] { return frame::frame_data_from_python(process_frame_data); });
      route_text = str_argument(route, "route");
      content_type_text = str_argument(content_type, "content_type");
      // The span points into the Python object without copying, so the client reads the caller's
      // memory during the send.
      first = bytes_argument(content, "content");
      second = bytes_argument(content2, "content2");
    }
    // The contents stay alive with the caller's arguments.
    Result<void> sent = Ok();
    {
      py::gil_scoped_release nogil;
      // Declared after nogil, so it is unlocked first. In the other order a thread could hold
      // turn_ while waiting for the GIL, and start could hold the GIL while waiting for turn_.
      std::lock_guard turn(turn_);
      sent = client_->send(type, frame_data, std::move(route_text), std::move(content_type_text), first, second);
    }
    // The result is kept outside the block so that a failure is raised with the GIL held again.
    if (!sent) panic(sent.error().message());
  }

  void send_close() {
    // Not from Python code that a conversion of this object runs.
    { auto access = borrow_.exclusive(); }
    Result<void> sent = Ok();
    {
      py::gil_scoped_release nogil;
      std::lock_guard turn(turn_);
      sent = client_->send_close();
    }
    if (!sent) panic(sent.error().message());
  }

 private:
  BorrowFlag borrow_;
  // Calls from several threads take their turns: a send lets other Python
  // threads run while it waits for its links.
  std::mutex turn_;
  // Set by the constructor and reset only in the destructor, so the methods use it without a null
  // check.
  std::unique_ptr<Client> client_;
};

}  // namespace

void register_element_client(py::module_& m) {
  // The bound methods take plain handles, so pybind11 converts nothing itself and the type errors
  // come from the argument checks above.
  py::class_<ElementClient>(m, "ElementClient")
      .def(py::init<const py::handle&>(), py::arg("lossless"))
      .def("start", &ElementClient::start, "start($self, addrs, _host_by_key)\n--\n\n", py::arg("addrs"),
           py::arg("_host_by_key"))
      .def("send", &ElementClient::send,
           "send($self, message_type, _slot, process_frame_data, route, content_type, content, content2)\n--\n\n",
           py::arg("message_type"), py::arg("_slot"), py::arg("process_frame_data"), py::arg("route"),
           py::arg("content_type"), py::arg("content"), py::arg("content2"))
      .def("send_close", &ElementClient::send_close, "send_close($self)\n--\n\n");
}

}  // namespace qanto::runner::py_layer
