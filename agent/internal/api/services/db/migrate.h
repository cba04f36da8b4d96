#pragma once

// The migration runner: brings a database up to the newest schema by running
// the migration files numbered above its recorded version, in ascending
// order. Each file records its own number in the `migrations` table and
// holds its own transaction, so a file that fails leaves the database at the
// version before it.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "agent/internal/api/services/db/database.h"
#include "agent/internal/core/context.h"
#include "common/result.h"

namespace qanto::api::services::db {

// Migration files by name ("version-07.sql": any prefix, one hyphen, the
// file's number), walked in name order.
using MigrationFiles = std::map<std::string, std::string_view>;

// The migration files compiled into the program (folder migrations/).
const MigrationFiles& EmbeddedMigrations();

// Expands the file template: each "{{ generateUUID }}" becomes a fresh
// random UUID. Other actions are template errors.
Result<std::string> ExpandMigrationTemplate(std::string_view text, const std::function<std::string()>& generate_uuid);

// Runs the files of `files` that the database has not seen yet.
Result<void> Migrate(const Context& ctx, const std::shared_ptr<Database>& db, const MigrationFiles& files);

}  // namespace qanto::api::services::db
