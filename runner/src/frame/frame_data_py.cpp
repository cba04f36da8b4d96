/*
 * Copies Python values into the plain C++ frame records. The small readers at the top each check
 * and convert one kind of value, and the public functions combine them with Item, nested records
 * being read by List with the matching function. A failing Python call leaves its exception
 * pending, and the throw of error_already_set picks it up, so no other Python call may come in
 * between.
 */
#include "runner/src/frame/frame_data_py.h"

#include <limits>
#include <string>
#include <vector>

namespace qanto::runner::frame {
namespace {

namespace py = pybind11;

// The exception has to be set before the throw, because error_already_set takes over the pending
// one. The type name is cut at 200 bytes.
[[noreturn]] void RaiseType(PyObject* value, const char* target) {
  PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to '%s'", Py_TYPE(value)->tp_name, target);
  throw py::error_already_set();
}

// PyObject_GetItem returns a new reference, which the result takes over. The key is released
// before the failure check so that it does not leak when the lookup fails.
py::object Item(py::handle value, const char* key) {
  PyObject* k = PyUnicode_FromString(key);
  if (k == nullptr) throw py::error_already_set();
  PyObject* item = PyObject_GetItem(value.ptr(), k);
  Py_DECREF(k);
  if (item == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(item);
}

// The size is taken along with the data, so NUL characters inside the text survive. A string with
// lone surrogates has no UTF-8 form and raises.
std::string Str(py::handle value) {
  if (!PyUnicode_Check(value.ptr())) RaiseType(value.ptr(), "str");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

// A non-negative integer, or an object with __index__; floats are refused.
std::uint64_t U64(py::handle value) {
  PyObject* index = PyNumber_Index(value.ptr());
  if (index == nullptr) throw py::error_already_set();
  const unsigned long long v = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  // The largest 64-bit value, 18446744073709551615, looks the same as the error result, so only a
  // pending exception tells them apart.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

// A number as Python turns it into a float (integers included); None, which
// a NaN or an infinity of a received frame reads as, is NaN.
double F64(py::handle value) {
  if (value.is_none()) return std::numeric_limits<double>::quiet_NaN();
  const double v = PyFloat_AsDouble(value.ptr());
  // -1.0 is also a valid number; it is an error only with an exception pending.
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

// A sequence other than str, each element read by `read`.
template <typename T, typename Read>
std::vector<T> List(py::handle value, Read read) {
  if (PyUnicode_Check(value.ptr())) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    throw py::error_already_set();
  }
  if (!PySequence_Check(value.ptr())) RaiseType(value.ptr(), "Sequence");
  std::vector<T> out;
  const Py_ssize_t size = PySequence_Size(value.ptr());
  // The size only serves the reservation. Its error is cleared, or the check after the loop would
  // take it for a failed iteration.
  if (size < 0) {
    PyErr_Clear();
  } else {
    out.reserve(static_cast<std::size_t>(size));
  }
  PyObject* iterator = PyObject_GetIter(value.ptr());
  if (iterator == nullptr) throw py::error_already_set();
  // Owns the iterator, so it is released also when `read` throws halfway.
  py::object owner = py::reinterpret_steal<py::object>(iterator);
  while (PyObject* item = PyIter_Next(iterator)) {
    py::object element = py::reinterpret_steal<py::object>(item);
    out.push_back(read(element));
  }
  // PyIter_Next returns null both at the end and on failure; a pending exception means the
  // sequence broke off.
  if (PyErr_Occurred()) throw py::error_already_set();
  return out;
}

std::vector<std::pair<std::string, std::string>> Headers(py::handle value) {
  if (!PyDict_Check(value.ptr())) RaiseType(value.ptr(), "dict");
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(static_cast<std::size_t>(PyDict_Size(value.ptr())));
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  Py_ssize_t pos = 0;
  // Keys and items are borrowed from the dict and come in its insertion order, which the vector
  // keeps.
  while (PyDict_Next(value.ptr(), &pos, &key, &item)) {
    std::string k = Str(key);
    out.emplace_back(std::move(k), Str(item));
  }
  return out;
}

}  // namespace

Classification classification_from_python(py::handle value) {
  Classification c;
  c.label = Str(Item(value, "label"));
  c.confidence = F64(Item(value, "confidence"));
  return c;
}

RegionOfInterest region_of_interest_from_python(py::handle value) {
  RegionOfInterest roi;
  roi.start_x = F64(Item(value, "start_x"));
  roi.start_y = F64(Item(value, "start_y"));
  roi.end_x = F64(Item(value, "end_x"));
  roi.end_y = F64(Item(value, "end_y"));
  roi.classes = List<Classification>(Item(value, "classes"), classification_from_python);
  return roi;
}

HostSlot host_slot_from_python(py::handle value) {
  HostSlot slot;
  slot.key = Str(Item(value, "key"));
  slot.slot = Str(Item(value, "slot"));
  return slot;
}

FrameData frame_data_from_python(py::handle value) {
  FrameData d;
  // Only whether "height" can be looked up decides the form; its value is
  // read again below.
  PyObject* key = PyUnicode_FromString("height");
  if (key == nullptr) throw py::error_already_set();
  PyObject* height = PyObject_GetItem(value.ptr(), key);
  Py_DECREF(key);
  if (height == nullptr) {
    // Any failed lookup selects the short form, not just a missing key. The error must be cleared
    // before the next Python call; a value without item access then fails at "frame_id" with its
    // own exception.
    PyErr_Clear();
    d.frame_id = Str(Item(value, "frame_id"));
    d.headers = Headers(Item(value, "headers"));
    d.other_data = Str(Item(value, "other_data"));
    return d;
  }
  Py_DECREF(height);

  d.height = U64(Item(value, "height"));
  d.width = U64(Item(value, "width"));
  d.channels = U64(Item(value, "channels"));
  d.dtype = Str(Item(value, "dtype"));
  d.rois = List<RegionOfInterest>(Item(value, "rois"), region_of_interest_from_python);
  d.color_space = Str(Item(value, "color_space"));
  d.frame_id = Str(Item(value, "frame_id"));
  d.headers = Headers(Item(value, "headers"));
  d.other_data = Str(Item(value, "other_data"));
  return d;
}

}  // namespace qanto::runner::frame
