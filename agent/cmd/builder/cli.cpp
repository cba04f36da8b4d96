/*
 * Turns the arguments into a callable. The parser writes option values straight into the caller's
 * command structs, and the subcommand that was named decides which closure comes back. Nothing
 * runs during parsing; the caller invokes the closure later, once it has a data directory to pass.
 * The closures hold a reference to the structs, so these must outlive the returned value. A result
 * without a closure means the message is already printed and only the exit status is left to use.
 */
#include "agent/cmd/builder/cli.h"

#include <cstdio>
#include <filesystem>
#include <iostream>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

namespace qanto::builder {
namespace {

constexpr const char* kPathHelp = "Path for build directory";

// With fallthrough off, an option the subcommand does not know is an error there and is not
// offered to the program's own parser.
CLI::App* AddCommand(CLI::App& app, const char* name, const char* help) {
  CLI::App* command = app.add_subcommand(name, help);
  command->fallthrough(false);
  return command;
}

}  // namespace

std::string ProgramName(char** argv) {
  // A process can be started with no argv[0] or an empty one; the fixed name keeps the error
  // prefix from being blank.
  if (argv == nullptr || argv[0] == nullptr || *argv[0] == '\0') return "qanto-builder";
  return std::filesystem::path(argv[0]).filename().string();
}

void PrintError(const std::string& program, const std::string& message) {
  // Standard output is buffered separately, so it is flushed first to keep earlier output ahead of
  // the error when both go to one place.
  std::fflush(stdout);
  fmt::print(stderr, "{}: error: {}\n", program, message);
  std::fflush(stderr);
}

Parsed Parse(int argc, char** argv, cli& commands) {
  const std::string program = ProgramName(argv);
  CLI::App app{"", program};
  // At most one command; naming none is reported below, and a word that
  // names no command is the parser's "not expected" error.
  app.require_subcommand(0, 1);

  CLI::App* package = AddCommand(app, "package", "Package an element");
  package->add_option("element-path", commands.Package.ElementPath, "Path to the element to package")->required();
  package->add_option("--path", commands.Package.Path, kPathHelp);

  CLI::App* import = AddCommand(app, "import", "Import an element (api needs to be running)");
  import->add_option("import-path", commands.Import.ImportPath, "Path to the packaged zip to import")->required();
  import->add_option("--path", commands.Import.Path, kPathHelp);

  CLI::App* dev_import =
      AddCommand(app, "dev-import", "Import an element in place from source (api needs to be running)");
  dev_import
      ->add_option("import-path", commands.DevImport.ImportPath,
                   "Path to the folder containing the element's publish.json")
      ->required();
  dev_import->add_option("--path", commands.DevImport.Path, kPathHelp);

  CLI::App* version = AddCommand(app, "version", "Show version");

  CLI::App* install = AddCommand(app, "install", "Install a downloaded element package");
  install->add_option("variant-id", commands.Install.VariantID, "VariantID to install")->required();

  CLI::App* generate = AddCommand(app, "generate", "Generate a publish.json for an element");
  generate
      ->add_option("element-path", commands.Generate.ElementPath,
                   "Path to the folder to generate the publish.json")
      ->required();
  generate->add_option("--path", commands.Generate.Path, kPathHelp);

  try {
    // CallForHelp is itself a kind of ParseError, so its handler has to come first; otherwise
    // asking for help would be printed as an error with status 1.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    // The help of the command that was named, or of the program.
    return {nullptr, app.exit(help, std::cout, std::cerr)};
  } catch (const CLI::ParseError& e) {
    PrintError(program, e.what());
    return {nullptr, 1};
  }

  // At most one of these holds, because the parser accepts no second subcommand.
  if (package->parsed()) return {[&commands](const Context& ctx) { return commands.Package.Run(ctx); }};
  if (import->parsed()) return {[&commands](const Context& ctx) { return commands.Import.Run(ctx); }};
  if (dev_import->parsed()) return {[&commands](const Context& ctx) { return commands.DevImport.Run(ctx); }};
  if (version->parsed()) return {[&commands](const Context&) { return commands.Version.Run(); }};
  if (install->parsed()) return {[&commands](const Context& ctx) { return commands.Install.Run(ctx); }};
  if (generate->parsed()) return {[&commands](const Context& ctx) { return commands.Generate.Run(ctx); }};
  PrintError(program, "expected one of package, import, dev-import, version, install, generate");
  return {nullptr, 1};
}

}  // namespace qanto::builder
