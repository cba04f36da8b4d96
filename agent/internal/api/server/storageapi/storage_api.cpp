/*
 * Serves a node's stored files to its peers and keeps the index of which node holds which file.
 * WithStorageAPI builds one StorageApi, and the option it returns registers the routes on the
 * server's API framework. Fetch asks the storage agent for a path and answers with the file's
 * bytes, while track and find go to the storage manager and are registered when there is one.
 */
#include "agent/internal/api/server/storageapi/storage_api.h"

#include <string>
#include <utility>

#include "agent/internal/api/server/webservice/operation.h"
#include "agent/internal/utils/files.h"

namespace qanto::api::server::storageapi {
namespace ws = webservice;
namespace {

// Shared by fetch and find. The member names equal the {type} and {id} placeholders of the paths,
// and a new member must also be listed in BOOST_DESCRIBE_STRUCT, or code that walks the
// description will not see it.
struct FileInput {
  ws::Path<std::string> type{{.description = "the kind of file: package or artifact"}};
  ws::Path<std::string> id{{.description = "the package's variant ID or the artifact's ID"}};
};
BOOST_DESCRIBE_STRUCT(FileInput, (), (type, id))

struct TrackInput {
  ws::Path<std::string> type{{.description = "the kind of file: package or artifact"}};
  ws::Path<std::string> id{{.description = "the package's variant ID or the artifact's ID"}};
  ws::Body<storage::Identifier> body{{.description = "the node that holds the file"}};
};
BOOST_DESCRIBE_STRUCT(TrackInput, (), (type, id, body))

const ws::Operation kTrackStorageFile{.method = "POST", .path = "/storage/track/{type}/{id}",
                                      .description = "Track a file", .operation_id = "trackStorageFile"};
const ws::Operation kGetStorageFileProviders{.method = "GET", .path = "/storage/find/{type}/{id}",
                                             .description = "Retrieves all providers of a storage file",
                                             .operation_id = "getStorageFileProviders"};
const ws::Operation kFetchFromStorage{.method = "GET", .path = "/storage/fetch/{type}/{id}",
                                      .description = "Fetch a file from storage", .operation_id = "fetchFromStorage"};

// Holds what the handlers share. The manager may be null, and the track and find handlers use it
// unchecked, so their routes depend on has_manager().
class StorageApi {
 public:
  StorageApi(std::shared_ptr<storage::StorageAgent> storage_agent,
             std::shared_ptr<storage::StorageManager> storage_manager)
      : storage_agent_(std::move(storage_agent)), storage_manager_(std::move(storage_manager)) {}

  ws::Reply<ws::NoContent> trackStorageFileHandler(ws::RequestContext&, const TrackInput& in) {
    if (auto tracked = storage_manager_->TrackFile(*in.type, *in.id, *in.body); !tracked) {
      return ws::BadRequest(tracked.error());
    }
    return ws::NoContent{};
  }

  ws::Reply<storage::FindResponse> getStorageFileProvidersHandler(ws::RequestContext&, const FileInput& in) {
    auto found = storage_manager_->GetProviders(*in.type, *in.id);
    // The error is passed on as it is, while the other two handlers turn theirs into a 400. A file
    // without providers is not an error: it gives a normal answer with success false.
    if (!found) return found.error();
    return std::move(*found);
  }

  ws::Reply<ws::RawBody> fetchFromStorageHandler(ws::RequestContext&, const FileInput& in) {
    // The agent decides whether the file is provided, so an unknown type or ID fails here. A file
    // that was listed but has since been removed passes this step and fails in ReadFile; both give
    // a 400.
    auto path = storage_agent_->GetFilePath(*in.type, *in.id);
    if (!path) return ws::BadRequest(path.error());
    // The whole file is read into memory before the answer is made, so a large package costs its
    // full size for each request in progress.
    auto bytes = utils::ReadFile(*path);
    if (!bytes) return ws::BadRequest(bytes.error());
    return ws::RawBody{"application/octet-stream", std::move(*bytes)};
  }

  bool has_manager() const { return storage_manager_ != nullptr; }

 private:
  std::shared_ptr<storage::StorageAgent> storage_agent_;
  std::shared_ptr<storage::StorageManager> storage_manager_;
};

void storageRouter(ws::Api& api, const std::shared_ptr<StorageApi>& s) {
  ws::Group group(api, "storage");
  // The handler holds its own shared_ptr, which keeps the StorageApi alive for as long as the
  // route exists.
  group.Register(kFetchFromStorage, [s](ws::RequestContext& ctx, const FileInput& in) {
    return s->fetchFromStorageHandler(ctx, in);
  });
}

void storageManagerRouter(ws::Api& api, const std::shared_ptr<StorageApi>& s) {
  ws::Group group(api, "storage");
  group.Register(kTrackStorageFile, [s](ws::RequestContext& ctx, const TrackInput& in) {
    return s->trackStorageFileHandler(ctx, in);
  });
  group.Register(kGetStorageFileProviders, [s](ws::RequestContext& ctx, const FileInput& in) {
    return s->getStorageFileProvidersHandler(ctx, in);
  });
}

}  // namespace

ws::ServerOptions WithStorageAPI(std::shared_ptr<storage::StorageAgent> storage_agent,
                                 std::shared_ptr<storage::StorageManager> storage_manager) {
  // Created when the option is built, not when it is applied, so both routers share this one
  // object.
  return [storage = std::make_shared<StorageApi>(std::move(storage_agent), std::move(storage_manager))](
             ws::Webserver& server) -> Result<void> {
    if (server.api() == nullptr) return Error::New("the storage routes need the API framework");
    storageRouter(*server.api(), storage);
    if (storage->has_manager()) storageManagerRouter(*server.api(), storage);
    return Ok();
  };
}

}  // namespace qanto::api::server::storageapi
