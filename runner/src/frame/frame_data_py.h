#pragma once

// Reading the frame records from the element SDK's Python values (dicts in
// practice, any object with item access). Every failure raises the Python
// exception as pybind11::error_already_set, unchanged: KeyError for a
// missing key, TypeError for a wrong type, OverflowError for a negative
// integer, and whatever the object's own item access raises. Callers hold
// the interpreter lock.

#include <pybind11/pybind11.h>

#include "runner/src/frame/frame_data.h"

namespace qanto::runner::frame {

// Without an item "height" only "frame_id", "headers" and "other_data" are
// read (the short form); with it all nine fields are required.
FrameData frame_data_from_python(pybind11::handle value);

RegionOfInterest region_of_interest_from_python(pybind11::handle value);
Classification classification_from_python(pybind11::handle value);
HostSlot host_slot_from_python(pybind11::handle value);

}  // namespace qanto::runner::frame
