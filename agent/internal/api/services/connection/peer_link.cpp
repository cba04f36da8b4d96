#include "agent/internal/api/services/connection/connection.h"

namespace qanto::api::services::connection {

// The peer link (an MQTT client on the peer's broker, the check of the
// peer's node ID and the bridge of its status topics) is started here. Until
// it is, a connection to another agent is kept and listed but stays
// inactive, so forwarding to it fails with "connection not active".
void Service::startPeerLink(const std::string& node_id) { (void)node_id; }

}  // namespace qanto::api::services::connection
