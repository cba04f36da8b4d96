// The Python class WebSocketServer: the element SDK's handle on the agent
// link. In spite of its name it is a client of the agent's link server.

#include <atomic>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <pybind11/stl.h>

#include <fmt/format.h>

#include "runner/src/agent_comms/server/server.h"
#include "runner/src/lib/json.h"
#include "runner/src/lib/module_py.h"
#include "runner/src/lib/output.h"
#include "runner/src/lib/panic.h"

namespace qanto::runner::py_layer {
namespace {

using agent_comms::AgentCommsServer;
using agent_comms::ErrLinkClosed;

constexpr std::string_view kRefreshTag = "[agent-link]";

std::string config_text(const py::dict& config, const char* key) {
  PyObject* value = PyDict_GetItemString(config.ptr(), key);
  if (value == nullptr) panic(fmt::format("config has no \"{}\" entry", key));
  if (!PyUnicode_Check(value)) panic(fmt::format("config entry \"{}\" must be a str", key));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) throw py::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

// A link failure the SDK can handle: the link ended while a call waited.
[[noreturn]] void raise_link_error(const Error& error) {
  if (error.Is(ErrLinkClosed())) raise(PyExc_RuntimeError, "Agent link closed");
  panic(error.message());
}

// The text of a Python object for a report; an object whose str() fails
// still gets one.
std::string report_text(const py::handle& value) {
  try {
    return py::str(value);
  } catch (py::error_already_set&) {
    return "<unprintable>";
  }
}

// The refresh waiter tasks of one WebSocketServer: one thread each, waiting
// on the link's refresh signal and calling its callback under the
// interpreter lock. They are stopped and joined when the object goes away,
// or at the interpreter's exit (before it finalizes, after which a thread
// can no longer take the interpreter lock), whichever comes first. Each
// thread shares the ownership of the waiters, so a callback may drop the
// last reference to the object: its own thread is then left to end once the
// callback returns.
class RefreshWaiters : public std::enable_shared_from_this<RefreshWaiters> {
 public:
  explicit RefreshWaiters(std::shared_ptr<Notify> signal) : signal_(std::move(signal)) {}

  // With the interpreter lock held.
  void add(py::object callback) {
    auto& waiter = waiters_.emplace_back();
    waiter.callback = std::move(callback);
    waiter.thread = std::thread([self = shared_from_this(), cb = waiter.callback.ptr()] { self->run(cb); });
  }

  // With the interpreter lock held; waiters that wait for the lock get it
  // while they are joined. Idempotent.
  void stop() {
    {
      py::gil_scoped_release nogil;
      stopping_ = true;
      signal_->close();
      for (auto& waiter : waiters_) {
        if (!waiter.thread.joinable()) continue;
        if (waiter.thread.get_id() == std::this_thread::get_id()) {
          waiter.thread.detach();
        } else {
          waiter.thread.join();
        }
      }
    }
    waiters_.clear();
  }

 private:
  struct Waiter {
    std::thread thread;
    // Owned here, used by the thread only under the interpreter lock.
    py::object callback;
  };

  // Calls the callback on each refresh request until it raises or the
  // waiters stop.
  void run(PyObject* callback) {
    for (;;) {
      print_line(fmt::format("{} Waiting for refresh request !", kRefreshTag));
      if (signal_->wait() == Notify::Outcome::kClosed) return;
      print_line(fmt::format("{} Received refresh request !", kRefreshTag));
      if (stopping_) return;
      py::gil_scoped_acquire gil;
      if (stopping_) return;
      try {
        // Held for the call: the callback may drop the waiters' own reference.
        auto cb = py::reinterpret_borrow<py::object>(callback);
        cb();
      } catch (py::error_already_set& e) {
        std::string type = report_text(e.type().attr("__name__"));
        std::string value = report_text(e.value());
        print_error_line(fmt::format("{} refresh callback failed: {}: {}", kRefreshTag, type, value));
        return;
      }
      print_line(fmt::format("{} Sent refresh request !!", kRefreshTag));
    }
  }

  std::shared_ptr<Notify> signal_;
  std::atomic<bool> stopping_{false};
  std::list<Waiter> waiters_;
};

class WebSocketServer {
 public:
  explicit WebSocketServer(const py::handle& config) {
    if (!PyDict_Check(config.ptr())) {
      raise(PyExc_TypeError,
            fmt::format("argument 'config': expected dict, not {}", Py_TYPE(config.ptr())->tp_name));
    }
    auto dict = py::reinterpret_borrow<py::dict>(config);
    std::string name = config_text(dict, "name");
    std::string version = config_text(dict, "version");
    std::string key = config_text(dict, "key");
    std::string deployment_id = config_text(dict, "deploymentId");
    link_ = std::make_unique<AgentCommsServer>(std::move(name), std::move(version), std::move(key),
                                               std::move(deployment_id));
    waiters_ = std::make_shared<RefreshWaiters>(link_->agent_comms()->refresh_signal());
    exit_hook_ = py::cpp_function([waiters = waiters_] { waiters->stop(); });
    py::module_::import("atexit").attr("register")(exit_hook_);
  }

  ~WebSocketServer() {
    waiters_->stop();
    try {
      py::module_::import("atexit").attr("unregister")(exit_hook_);
    } catch (py::error_already_set&) {
      // The interpreter is past its exit hooks: nothing left to withdraw.
    }
    py::gil_scoped_release nogil;
    link_.reset();
  }

  void start(const py::handle& addr) {
    auto access = borrow_.exclusive();
    std::string address = str_argument(addr, "addr");
    print_line("CONNECTING TO AGENT COMMS");
    link_lock_.with([&] {
      if (auto started = link_->start(address); !started) panic(started.error().message());
    });
  }

  py::object send(const py::handle& type_arg, const py::handle& payload_arg, bool no_await) {
    auto access = borrow_.exclusive();
    std::string type_ = str_argument(type_arg, "type_");
    std::string_view text;
    Py_ssize_t size = 0;
    if (PyUnicode_Check(payload_arg.ptr())) {
      const char* data = PyUnicode_AsUTF8AndSize(payload_arg.ptr(), &size);
      if (data == nullptr) throw py::error_already_set();
      text = std::string_view(data, static_cast<std::size_t>(size));
    } else if (PyBytes_Check(payload_arg.ptr())) {
      char* data = nullptr;
      if (PyBytes_AsStringAndSize(payload_arg.ptr(), &data, &size) != 0) throw py::error_already_set();
      text = std::string_view(data, static_cast<std::size_t>(size));
    } else {
      raise(PyExc_TypeError, "Payload must be either a string or bytes.");
    }
    auto payload = json::parse(text);
    if (!payload) panic("payload is not one JSON value: " + payload.error().debug());

    return link_lock_.with([&]() -> py::object {
      auto reply = link_->send(std::move(type_), std::move(*payload), no_await);
      if (!reply) raise_link_error(reply.error());
      if (!*reply) return py::none();
      return py::str(**reply);
    });
  }

  py::dict wait_until_begin() {
    auto access = borrow_.shared();
    return link_lock_.with([&] {
      auto hosts = link_->wait_until_begin();
      if (!hosts) raise_link_error(hosts.error());
      py::dict out;
      for (const auto& [key, address] : *hosts) out[py::str(key)] = py::str(address);
      return out;
    });
  }

  void on_refresh(py::object cb) {
    auto access = borrow_.exclusive();
    callback_ = std::move(cb);
  }

  void wait_for_refresh() {
    auto access = borrow_.exclusive();
    if (!callback_) raise(PyExc_ValueError, "No refresh callback set");
    py::object callback = std::move(*callback_);
    callback_.reset();
    link_lock_.with([&] { waiters_->add(std::move(callback)); });
  }

  void shutdown() {
    auto access = borrow_.shared();
    link_lock_.with([&] { link_->shutdown(); });
  }

 private:
  BorrowFlag borrow_;
  PoisonLock link_lock_;
  std::unique_ptr<AgentCommsServer> link_;
  std::optional<py::object> callback_;
  std::shared_ptr<RefreshWaiters> waiters_;
  py::object exit_hook_;
};

}  // namespace

void register_web_socket_server(py::module_& m) {
  py::class_<WebSocketServer>(m, "WebSocketServer")
      .def(py::init<const py::handle&>(), py::arg("config"))
      .def("start", &WebSocketServer::start, "start($self, addr)\n--\n\n", py::arg("addr"))
      .def("send", &WebSocketServer::send, "send($self, type_, payload, no_await)\n--\n\n", py::arg("type_"),
           py::arg("payload"), py::arg("no_await").noconvert())
      .def("wait_until_begin", &WebSocketServer::wait_until_begin, "wait_until_begin($self)\n--\n\n")
      .def("on_refresh", &WebSocketServer::on_refresh, "on_refresh($self, cb)\n--\n\n", py::arg("cb"))
      .def("wait_for_refresh", &WebSocketServer::wait_for_refresh, "wait_for_refresh($self)\n--\n\n")
      .def("shutdown", &WebSocketServer::shutdown, "shutdown($self)\n--\n\n");
}

}  // namespace qanto::runner::py_layer
