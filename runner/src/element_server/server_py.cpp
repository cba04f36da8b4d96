// The Python class ElementSocketServer: the element's frame input server.
// Registered so that the SDK runner module holds it; its operations come
// with the element links.

#include "runner/src/lib/module_py.h"

namespace qanto::runner::py_layer {
namespace {

class ElementSocketServer {};

}  // namespace

void register_element_socket_server(py::module_& m) { py::class_<ElementSocketServer>(m, "ElementSocketServer"); }

}  // namespace qanto::runner::py_layer
