#pragma once

// The storage routes: the server side of the peer file store. Every agent
// serves the files it holds (fetch) and, with its provider index, records
// who holds which file (track) and answers who does (find). Peers call them
// without signature or identity; the file IDs are checked before any path
// is made from them.

#include <memory>

#include "agent/internal/api/server/webservice/webserver.h"
#include "agent/internal/storage/agent.h"
#include "agent/internal/storage/manager.h"

namespace qanto::api::server::storageapi {

// Registers GET /storage/fetch/{type}/{id} and, when a storage manager is
// given, POST /storage/track/{type}/{id} and GET /storage/find/{type}/{id}.
webservice::ServerOptions WithStorageAPI(std::shared_ptr<storage::StorageAgent> storage_agent,
                                         std::shared_ptr<storage::StorageManager> storage_manager);

}  // namespace qanto::api::server::storageapi
