// import and dev-import: the agent's element administration routes, called
// on the first stored control server as this node, on behalf of the default
// local user.

#include <filesystem>
#include <system_error>

#include <fmt/core.h>

#include "agent/cmd/builder/cli.h"
#include "agent/internal/api/client.h"
#include "agent/internal/api/signable.h"
#include "agent/internal/config/agent_info.h"
#include "agent/internal/config/node_info.h"
#include "agent/internal/core/log.h"

namespace qanto::builder {
namespace {

constexpr const char* kImportFailed = "cannot import element";

// The agent opens the path in its own working folder: one given relative to
// the user's is made absolute here.
std::string absolutePath(const std::string& path) {
  namespace fs = std::filesystem;
  if (path.empty()) return path;
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) return path;
  p = p.lexically_normal();
  // "dir/." names the folder itself, without a final separator.
  if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
  return p.string();
}

// The node's information; the load's error when there is one, a first load
// (which makes the file) included.
Result<config::NodeInformation> loadNodeInfo() {
  auto node = config::LoadNodeInfo();
  if (node.error) return *node.error;
  return std::move(*node.info);
}

// The signed client of the first stored control server. Ends the builder
// with status 1 when that server never answers.
Result<api::Client> importClient(const config::NodeInformation& node) {
  auto agent = config::LoadAgentInfo(node, false);
  if (agent.error) return agent.error->Wrap(kImportFailed);
  auto connections = agent.info->Connections();
  if (connections.empty()) return Error::New(fmt::format("{}: no control server stored", kImportFailed));
  if (!node.keypair) return Error::New(fmt::format("{}: node has no key pair", kImportFailed));
  return api::NewClient(connections.front().server_address, node.node_id, api::NewKeyPairSigner(*node.keypair),
                        config::kDefaultUserID);
}

}  // namespace

Result<void> ImportCmd::Run(const Context& ctx) {
  // Accepted for the command line's sake; an import builds nothing.
  if (Path.empty()) Path = ctx.appFolderPath;
  auto node = loadNodeInfo();
  if (!node) {
    log::Error("cannot load node info", {{"error", node.error()}});
    return node.error();
  }
  auto client = importClient(*node);
  if (!client) return client.error();
  const std::string path = absolutePath(ImportPath);
  auto imported = client->ImportElement(path);
  // An agent without the admin route serves the registry's path.
  if (!imported && api::IsErrorAPINotFound(imported.error())) imported = client->RegistryImportElement(path);
  if (!imported) return imported.error().Wrap(kImportFailed);
  return Ok();
}

Result<void> DevImportCmd::Run(const Context& ctx) {
  if (Path.empty()) Path = ctx.appFolderPath;
  auto node = loadNodeInfo();
  if (!node) return node.error().Wrap("cannot load state");
  auto client = importClient(*node);
  if (!client) return client.error();
  auto imported = client->DevImportElement(absolutePath(ImportPath));
  if (!imported) return imported.error().Wrap(kImportFailed);
  return Ok();
}

}  // namespace qanto::builder
