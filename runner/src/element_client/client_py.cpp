// The Python class ElementClient: the element's frame output client.
// Registered so that the SDK runner module holds it; its operations come
// with the element links.

#include "runner/src/lib/module_py.h"

namespace qanto::runner::py_layer {
namespace {

class ElementClient {};

}  // namespace

void register_element_client(py::module_& m) { py::class_<ElementClient>(m, "ElementClient"); }

}  // namespace qanto::runner::py_layer
