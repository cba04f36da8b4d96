/*
 * Brings a database from its recorded schema version to the newest one by running numbered SQL
 * scripts. Migrate reads the version, takes each file's number from its name and queues the files
 * above the version by number. It then expands the UUID actions of each script and runs it on the
 * database's connection, stopping at the first error. The runner itself neither records a version
 * nor opens a transaction; both are left to the scripts, so the version moves on only when a
 * script writes it.
 */
#include "agent/internal/api/services/db/migrate.h"

#include <cctype>
#include <charconv>
#include <vector>

#include "agent/internal/api/services/db/qanto_api_services_db_migrations.h"
#include "agent/internal/api/services/db/queries.h"
#include "agent/internal/core/log.h"
#include "agent/internal/utils/uuid.h"

namespace qanto::api::services::db {
namespace {

constexpr std::string_view kTemplateName = "uuidTemplate";

// The file's number from its name, or the error that stops the walk.
Result<std::int64_t> FileNumber(const std::string& name) {
  std::string_view base = name;
  // Leaves the bare name: "migrations/version-07.sql" becomes "version-07", which splits into
  // "version" and "07" and gives 7.
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base = base.substr(slash + 1);
  if (base.ends_with(".sql")) base.remove_suffix(4);
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dash = base.find('-', start);
    parts.push_back(base.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // Exactly one hyphen is allowed, so "init" with one part and "v-1-2" with three are both
  // refused.
  if (parts.size() != 2) return Error::New("invalid filename found");
  std::string_view digits = parts[1];
  // std::from_chars accepts no plus sign, so it is dropped first. A minus can't get here, since
  // the hyphen already split the name.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec == std::errc::result_out_of_range) {
    return Errorf("strconv.Atoi: parsing {:?}: value out of range", std::string(parts[1]));
  }
  // The end check refuses trailing characters, as in "7x", where from_chars would stop happily
  // after the 7.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return Errorf("strconv.Atoi: parsing {:?}: invalid syntax", std::string(parts[1]));
  }
  return number;
}

// Separates an unknown function name from other bad syntax, so that the template error can say
// which it was.
bool IsIdentifier(std::string_view word) {
  if (word.empty() || std::isdigit(static_cast<unsigned char>(word[0]))) return false;
  for (char c : word) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

Result<void> RunFile(const Context& ctx, Database& db, const std::string& script) {
  return db.Run(ctx, [&](sqlite::Connection& conn) -> Result<void> {
    // The result is held back and not returned at once, because an open transaction has to be
    // undone first.
    Result<void> ran = conn.ExecScript(script);
    // A file that stopped half-way leaves its transaction open: undo it so
    // the database stays at the version before the file.
    if (conn.InTransaction()) {
      (void)conn.ExecScript("ROLLBACK");
      // A script that ran through but lacks its COMMIT is an error as well: the rollback has just
      // discarded its changes.
      if (ran) ran = Error::New("the file left its transaction open");
    }
    return ran;
  });
}

}  // namespace

const MigrationFiles& EmbeddedMigrations() { return migrations::All(); }

Result<std::string> ExpandMigrationTemplate(std::string_view text,
                                            const std::function<std::string()>& generate_uuid) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) break;
    // Counts the line of the opening braces from the start of the whole text, beginning at 1, for
    // the error messages.
    size_t line = 1;
    for (size_t i = 0; i < open; ++i) line += text[i] == '\n' ? 1 : 0;
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return Errorf("template: {}:{}: unclosed action", kTemplateName, line);
    std::string_view action = text.substr(open + 2, close - open - 2);
    std::string_view before = text.substr(pos, open - pos);
    size_t after = close + 2;
    // "{{- " and " -}}" trim the blanks next to the action.
    if (action.starts_with("- ")) {
      // Only the text since the previous action can shrink here; what is already in the output
      // stays.
      action.remove_prefix(2);
      while (!before.empty() && std::isspace(static_cast<unsigned char>(before.back()))) before.remove_suffix(1);
    }
    bool trim_after = action.ends_with(" -");
    if (trim_after) action.remove_suffix(2);
    out.append(before);
    action = TrimSpace(action);
    if (action == "generateUUID") {
      out += generate_uuid();
    } else if (action.starts_with("/*") && action.ends_with("*/")) {
      // A comment.
    } else if (IsIdentifier(action)) {
      return Errorf("template: {}:{}: function {:?} not defined", kTemplateName, line, std::string(action));
    } else {
      return Errorf("template: {}:{}: unexpected {:?} in command", kTemplateName, line, std::string(action));
    }
    if (trim_after) {
      while (after < text.size() && std::isspace(static_cast<unsigned char>(text[after]))) ++after;
    }
    pos = after;
  }
  out.append(text.substr(pos));
  return out;
}

Result<void> Migrate(const Context& ctx, const std::shared_ptr<Database>& db, const MigrationFiles& files) {
  std::int64_t current = 0;
  // A version that can't be read counts as zero, as in a new database without the migrations
  // table, so all files numbered from 1 are run.
  if (auto version = Queries(db).CheckSetup(ctx)) current = *version;

  // Ordered by number, not by name. Files with the same number run in name order, the order in
  // which they are added.
  std::map<std::int64_t, std::vector<std::string>> pending;
  for (const auto& [name, text] : files) {
    auto number = FileNumber(name);
    // Names are all parsed before the first script runs, so a bad name leaves the database
    // untouched.
    if (!number) return number.error();
    if (*number > current) pending[*number].push_back(name);
  }

  for (const auto& [number, names] : pending) {
    log::Debug("upgrading database", {{"version", number}});
    for (const auto& name : names) {
      auto script = ExpandMigrationTemplate(files.at(name), utils::NewUUID);
      if (!script) return script.error();
      // Files that ran before the failing one stay applied, and the next call goes on from the
      // version they recorded.
      if (auto ran = RunFile(ctx, *db, *script); !ran) return ran.error().Wrap("cannot run schema file");
    }
  }
  return Ok();
}

}  // namespace qanto::api::services::db
