#pragma once

// Packing an element folder into its package, "<variant ID>.zip".

#include <string>

#include "common/result.h"

namespace qanto::installer {

// Packs the element at `element_path` into `package_path` (an existing
// package of the same name is overwritten) and returns the element's variant
// ID. An element whose publish file lists sub-elements gets one package per
// sub-element instead, each named by the sub-element's own variant ID and
// holding the whole folder with the sub-element's record as "publish.json"
// and the element's own as "publish-parent.json"; the folder itself is only
// read. Nothing is written for the whole element itself, but its variant ID
// is returned.
Result<std::string> PackageElement(const std::string& element_path, const std::string& package_path);

}  // namespace qanto::installer
