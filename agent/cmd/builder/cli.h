#pragma once

// The builder's command line: one command type per subcommand, each with its
// `Run`, and the parser that fills them in and picks the one to run.
//
// A command's error ends the builder with "<program>: error: <message>" on
// standard error and status 1; a command that returns no error ends it with
// status 0.

#include <functional>
#include <string>

#include "common/result.h"

namespace qanto::builder {

// What every command is handed: the data directory, shared with the agent of
// this computer.
struct Context {
  std::string appFolderPath;
};

// Packs an element folder into "<variant ID>.zip" inside `Path` (the working
// folder when empty). A folder without a publish file is skipped.
struct PackageCmd {
  std::string Path;
  std::string ElementPath;
  Result<void> Run(const Context& ctx);
};

// Imports a package zip into the agent of the first stored control server.
struct ImportCmd {
  std::string Path;
  std::string ImportPath;
  Result<void> Run(const Context& ctx);
};

// Imports an element folder in place, as a development version.
struct DevImportCmd {
  std::string Path;
  std::string ImportPath;
  Result<void> Run(const Context& ctx);
};

// Prints the build's version, commit and build time.
struct VersionCmd {
  Result<void> Run();
};

// Installs a package of the data directory into its own Python environment.
struct InstallCmd {
  std::string VariantID;
  Result<void> Run(const Context& ctx);
};

// Writes an element folder's publish.json with the element SDK, from a
// generator environment under `Path` (the data directory when empty).
struct GenerateCmd {
  std::string Path;
  std::string ElementPath;
  Result<void> Run(const Context& ctx);
};

// The command line, one member per command, in the order of the help text.
struct cli {
  PackageCmd Package;
  ImportCmd Import;
  DevImportCmd DevImport;
  VersionCmd Version;
  InstallCmd Install;
  GenerateCmd Generate;
};

// The outcome of parsing: the chosen command's run, or the exit status when
// parsing already ended the program's work (help printed: 0; a parse error
// printed: 1).
struct Parsed {
  std::function<Result<void>(const Context&)> run;
  int exit_status = 0;
};

// Parses the arguments into `commands`; help goes to standard output, parse
// errors to standard error as "<program>: error: <message>".
Parsed Parse(int argc, char** argv, cli& commands);

// "<program>: error: <message>" on standard error.
void PrintError(const std::string& program, const std::string& message);

// The program's name as it was started (the last part of argv[0]).
std::string ProgramName(char** argv);

}  // namespace qanto::builder
