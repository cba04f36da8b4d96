// `run`: the element process's entry. Chooses the installed element SDK,
// substitutes the SDK's runner module by one that holds this extension's
// classes, imports the element's module and runs its element object.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "runner/src/lib/crypto_provider.h"
#include "runner/src/lib/module_py.h"
#include "runner/src/lib/output.h"
#include "runner/src/lib/panic.h"
#include "runner/src/lib/process_args.h"

namespace qanto::runner::py_layer {
namespace {

struct Sdk {
  const char* package;        // distribution and package name
  const char* runner_module;  // the module name that is substituted
};

// Tried in this order.
constexpr std::array<Sdk, 2> kSdks = {{
    {"qanto_element_sdk", "qanto_element_sdk.runner"},
    {"corvane", "corvane.corvane"},
}};

// The classes in the order the SDK runner module receives them.
constexpr std::array<const char*, 3> kClassNames = {"WebSocketServer", "ElementClient", "ElementSocketServer"};

py::module_ new_module(const std::string& name) {
  PyObject* module = PyModule_New(name.c_str());
  if (module == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::module_>(module);
}

// Builds the SDK runner module named `name` with the three classes of
// `extension` and registers it in sys.modules, replacing any entry there.
void patch_module(const py::module_& extension, const std::string& name) {
  py::module_ mock = new_module("mock_runner");
  for (const char* cls : kClassNames) {
    mock.attr(cls) = extension.attr(cls);
  }
  py::object modules = py::module_::import("sys").attr("modules");
  if (!PyDict_Check(modules.ptr())) {
    raise(PyExc_TypeError,
          fmt::format("'{}' object cannot be converted to 'dict'", Py_TYPE(modules.ptr())->tp_name));
  }
  py::module_ sdk_runner = new_module(name);
  for (const char* cls : kClassNames) sdk_runner.attr(cls) = mock.attr(cls);
  modules[py::str(name)] = sdk_runner;
}

// The first value in the module's namespace that is an instance of
// `element_class`; a failing instance check skips the value.
py::object find_element_instance(const py::module_& module, const py::object& element_class) {
  py::dict namespace_ = module.attr("__dict__");
  py::list values = namespace_.attr("values")();
  for (py::handle value : values) {
    int is_instance = PyObject_IsInstance(value.ptr(), element_class.ptr());
    if (is_instance < 0) {
      PyErr_Clear();
      continue;
    }
    if (is_instance == 1) return py::reinterpret_borrow<py::object>(value);
  }
  raise(PyExc_RuntimeError, "No instance of Element found in the module");
}

// The version of the installed distribution `name`, or nothing.
std::optional<std::string> distribution_version(const char* name) {
  try {
    py::object version = py::module_::import("importlib.metadata").attr("version")(name);
    if (!PyUnicode_Check(version.ptr())) return std::nullopt;
    return version.cast<std::string>();
  } catch (const py::error_already_set&) {
    return std::nullopt;
  }
}

py::object run(const py::module_& extension) {
  auto args = process_args();
  if (!args) panic(args.error().message());
  py::module_ sys = py::module_::import("sys");
  print_line("Runner python version: " + py::str(sys.attr("version")).cast<std::string>());
  if (args->empty()) panic("the process has no command-line argument naming the element module");
  const std::string module_name = args->back();
  print_line("Module: " + module_name);

  if (auto installed = install_default_crypto_provider(); !installed) {
    panic("installing the TLS crypto provider failed: " + installed.error().message());
  }

  const Sdk* sdk = nullptr;
  std::string version;
  for (const Sdk& candidate : kSdks) {
    if (auto v = distribution_version(candidate.package)) {
      sdk = &candidate;
      version = *v;
      break;
    }
  }
  if (sdk == nullptr) raise(PyExc_RuntimeError, "No compatible SDK found");

  patch_module(extension, sdk->runner_module);
  py::module_ package = py::module_::import(sdk->package);
  print_line(fmt::format("Using package: {} version: {}", sdk->package, version));
  py::object element_class = package.attr("element").attr("Element");
  py::module_ element_module = py::module_::import(module_name.c_str());
  py::object element = find_element_instance(element_module, element_class);
  return element.attr("run")();
}

}  // namespace

void register_run(py::module_& m) {
  // The function keeps the extension module so that it can hand out the
  // module's classes.
  py::module_ extension = m;
  m.def("run", [extension]() { return run(extension); }, "run()\n--\n\n");
}

}  // namespace qanto::runner::py_layer
