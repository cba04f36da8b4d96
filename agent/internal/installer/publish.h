#pragma once

// Publish files (publish.json) of element folders and packages, and the
// variant ID that an element ID and version give.

#include <string>
#include <string_view>

#include "agent/internal/api/model/element.h"
#include "common/result.h"

namespace qanto::installer {

// The file name of a publish file.
inline constexpr std::string_view kPublishFile = "publish.json";

// The "publish.json" of `folder`, read leniently: unknown keys are ignored
// and missing ones stay empty. Read errors come back unchanged.
Result<api::model::Publish> ReadPublishFile(const std::string& folder);

// The publish file of the package at `zip_path`: the root "publish.json"
// when there is one, else the first entry whose last path part is
// "publish.json", skipping everything under "__MACOSX/" (archives made by
// the macOS Finder hold the element inside one top folder). None gives
// "file publish.json not found in the zip archive".
Result<api::model::Publish> ReadPublishFileFromZIP(const std::string& zip_path);

// The variant ID of an element version: the name-based (SHA-1) UUID in the
// DNS namespace of "<element ID>:<version>", in its canonical text form.
std::string GenerateVariantUUID(std::string_view element_id, std::string_view version);

}  // namespace qanto::installer
