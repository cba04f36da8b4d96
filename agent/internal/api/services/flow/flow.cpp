/*
 * Keeps flows in the database and hands a deployment's details from the call that reports them to
 * the run that waits for them. Single flows pass through ToFlow, which decodes nodes and edges,
 * while GetAllJSON builds an organisation's list from the stored texts and keeps the result per
 * database version. A run calls CreateDeployment, PrepareDeploymentDetails and then
 * WaitForDeploymentDetails; PublishDeploymentDetails or EndDeployment wakes it from another
 * thread. They meet in the map deploymentDetails, which has its own mutex, as does each channel in
 * it; the two kinds are never held together.
 */
#include "agent/internal/api/services/flow/flow.h"

#include "agent/internal/core/log.h"
#include "agent/internal/utils/json/json.h"
#include "agent/internal/utils/uuid.h"

namespace qanto::api::services::flow {
namespace json = utils::json;

namespace {

// Memory for the written forms of stored nodes, and as much for edges.
constexpr std::size_t kWrittenTextsBytes = 8 << 20;
// Memory for the organisations' list texts.
constexpr std::size_t kListTextsBytes = 16 << 20;
// About what a flow's text holds besides its nodes, edges and name.
constexpr std::size_t kFlowTextBytes = 256;

// Reads a stored nodes or edges text as ToFlow does and writes it again.
template <typename T>
Result<std::optional<std::string>> Rewrite(std::string_view stored) {
  // The two failures differ: a text that cannot be read is an error, while a value that reads but
  // cannot be written gives an empty optional.
  auto read = json::Decode<T>(stored);
  if (!read) return read.error();
  auto written = json::Encode(*read);
  if (!written) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*written));
}

// A flow as model::Flow writes it, with its nodes and edges as text.
struct FlowText {
  std::string id;
  std::string name;
  std::string swarm_id;
  std::string organization_id;
  // Raw text goes into the output as it stands, which spares the list a decoding and encoding of
  // each flow's nodes and edges.
  json::RawJSON nodes;
  json::RawJSON edges;
  json::Time created_at;
  json::Time updated_at;
};
// Keys, order and flags have to stay those of model::Flow; a change to one record without the
// other stops the build at the assertion below.
QANTO_JSON_RECORD(FlowText, (),
                  (id, "id"),
                  (name, "name"),
                  (swarm_id, "swarmId"),
                  (organization_id, "organizationId"),
                  (nodes, "nodes"),
                  (edges, "edges"),
                  (created_at, "createdAt"),
                  (updated_at, "updatedAt"))

constexpr bool SameFields() {
  // Compares position by position, so members in another order count as a difference too. The C++
  // types of the members are not compared.
  constexpr auto text = json::FieldsOf<FlowText>();
  constexpr auto flow = json::FieldsOf<model::Flow>();
  if (text.size() != flow.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i].key != flow[i].key || text[i].flags != flow[i].flags) return false;
  }
  return true;
}
static_assert(SameFields(), "FlowText writes what model::Flow writes");

// The text `written` stands for, taken from `stored` when it is that.
Result<json::RawJSON> WrittenText(WrittenTexts& texts, std::string& stored, std::string_view context,
                                  bool& writable) {
  auto written = texts.Get(stored);
  if (!written) return written.error().Wrap(context);
  // The flag is only ever cleared here, so one flag passed for both nodes and edges ends up false
  // when either cannot be written.
  if (!written->writable) writable = false;
  // Without another form the stored text is itself the answer and is moved out of the row, which
  // the caller must not read again.
  if (written->other) return json::RawJSON{*written->other};
  return json::RawJSON{std::move(stored)};
}

}  // namespace

// Both rewriting caches decode the same optional lists as ToFlow, so the list text and the single
// flow accept the same stored texts. Each is given 8 << 20 = 8,388,608 bytes.
Service::Service(std::shared_ptr<const db::Queries> db)
    : db_(std::move(db)),
      nodeTexts_(Rewrite<std::optional<std::vector<model::FlowNode>>>, kWrittenTextsBytes),
      edgeTexts_(Rewrite<std::optional<std::vector<model::FlowEdge>>>, kWrittenTextsBytes),
      listTexts_(kListTextsBytes) {}

// A row without a swarm gives an empty swarm ID. Nodes and edges are decoded as optional lists,
// which keeps a stored null apart from an empty list.
Result<model::Flow> ToFlow(const db::Flow& row) {
  model::Flow flow;
  auto nodes = json::Decode<std::optional<std::vector<model::FlowNode>>>(row.Nodes);
  if (!nodes) return nodes.error().Wrap("cannot unmarshal nodes");
  auto edges = json::Decode<std::optional<std::vector<model::FlowEdge>>>(row.Edges);
  if (!edges) return edges.error().Wrap("cannot unmarshal edges");
  flow.id = row.ID;
  flow.name = row.Name;
  flow.swarm_id = row.SwarmID.value_or("");
  flow.organization_id = row.OrganizationID;
  flow.nodes = std::move(*nodes);
  flow.edges = std::move(*edges);
  flow.created_at = json::Time::FromTimePoint(row.CreatedAt);
  flow.updated_at = json::Time::FromTimePoint(row.UpdatedAt);
  return flow;
}

// Both lists are encoded before the insert, so an encoding error leaves the database untouched.
// The result is mapped from the row that the insert returns and so carries the stored times. An
// empty `forced_id` asks for a new UUID.
Result<model::Flow> Service::Create(const Context& ctx, const std::string& user_id,
                                    const std::string& organization_id, const std::string& swarm_id,
                                    const std::string& name, const std::vector<model::FlowNode>& nodes,
                                    const std::string& forced_id, const std::vector<model::FlowEdge>& edges) const {
  auto nodes_json = json::Encode(nodes);
  if (!nodes_json) return nodes_json.error();
  auto edges_json = json::Encode(edges);
  if (!edges_json) return edges_json.error();
  std::string id = forced_id.empty() ? utils::NewUUID() : forced_id;
  auto row = db_->CreateFlow(ctx, {id, name, user_id, organization_id, swarm_id, *nodes_json, *edges_json});
  if (!row) return row.error();
  return ToFlow(*row);
}

Result<model::Flow> Service::Update(const Context& ctx, const std::string& id, const std::string& organization_id,
                                    const std::string& swarm_id, const std::string& name,
                                    const std::vector<model::FlowNode>& nodes,
                                    const std::vector<model::FlowEdge>& edges) const {
  auto nodes_json = json::Encode(nodes);
  if (!nodes_json) return nodes_json.error();
  auto edges_json = json::Encode(edges);
  if (!edges_json) return edges_json.error();
  // The ID comes last here, whereas CreateFlow takes it first. An error of the database is passed
  // on as it is; only Get turns a missing row into kNotFound.
  auto row = db_->UpdateFlow(ctx, {name, organization_id, swarm_id, *nodes_json, *edges_json, id});
  if (!row) return row.error();
  return ToFlow(*row);
}

Result<model::Flow> Service::Get(const Context& ctx, const std::string& id) const {
  auto row = db_->GetFlowByID(ctx, id);
  if (!row) {
    if (row.error().Is(db::ErrNoRows())) return Error::New("no flow found", ErrorCode::kNotFound);
    return row.error();
  }
  return ToFlow(*row);
}

// One row that cannot be mapped fails the whole list.
Result<std::optional<std::vector<model::Flow>>> Service::GetAll(const Context& ctx,
                                                                const std::string& organization_id) const {
  auto rows = db_->GetFlowsForOrganization(ctx, organization_id);
  if (!rows) {
    if (rows.error().Is(db::ErrNoRows())) return std::optional<std::vector<model::Flow>>();
    return rows.error();
  }
  std::optional<std::vector<model::Flow>> flows;
  for (const auto& row : *rows) {
    auto flow = ToFlow(row);
    if (!flow) return flow.error().Wrap("cannot map flow");
    // The list is made with its first flow, so an organisation without flows gets an empty
    // optional, the counterpart of the "null" that WriteAll gives.
    if (!flows) flows.emplace();
    flows->push_back(std::move(*flow));
  }
  return flows;
}

Result<std::optional<std::string>> Service::GetAllJSON(const Context& ctx,
                                                       const std::string& organization_id) const {
  // A version that cannot be had only means that the text is written anew;
  // a failing database fails the list's statement the same way.
  auto version = db_->Version(ctx);
  // Two things have to hold: the version query succeeded, and it returned a version. Otherwise the
  // kept texts are neither read nor filled.
  const bool versioned = version && *version;
  if (versioned) {
    if (auto kept = listTexts_.Get(organization_id, **version)) return std::optional<std::string>(*kept);
  }
  // The version was read before the rows. A write in between leaves a newer text under the older
  // version, which a reader of the new version does not find; the opposite order could keep an old
  // text under the new version.
  auto text = WriteAll(ctx, organization_id);
  // An empty optional, meaning that some flow could not be written, is not kept.
  if (versioned && text && *text) listTexts_.Put(organization_id, **version, **text);
  return text;
}

Result<std::optional<std::string>> Service::WriteAll(const Context& ctx, const std::string& organization_id) const {
  auto rows = db_->GetFlowListForOrganization(ctx, organization_id);
  if (!rows) {
    if (rows.error().Is(db::ErrNoRows())) return std::optional<std::string>("null");
    return rows.error();
  }
  if (rows->empty()) return std::optional<std::string>("null");
  // Room for the stored texts and about as much for the rest of each flow.
  std::size_t size = 2;
  // Nodes of 1000 bytes, edges of 500 and a name of 10 count as 1000 + 500 + 20 + 256 = 1776
  // bytes. The name counts twice to leave room for its key or escapes. This is only an estimate to
  // save reallocations; a longer text still grows the string.
  for (const auto& row : *rows) size += row.Nodes.size() + row.Edges.size() + 2 * row.Name.size() + kFlowTextBytes;
  std::string out;
  out.reserve(size);
  out += '[';
  for (auto& row : *rows) {
    bool writable = true;
    auto nodes = WrittenText(nodeTexts_, row.Nodes, "cannot unmarshal nodes", writable);
    if (!nodes) return nodes.error().Wrap("cannot map flow");
    auto edges = WrittenText(edgeTexts_, row.Edges, "cannot unmarshal edges", writable);
    if (!edges) return edges.error().Wrap("cannot map flow");
    // One flow that cannot be written gives up the whole text, without an error; a partial list is
    // never returned.
    if (!writable) return std::optional<std::string>();
    FlowText flow{std::move(row.ID),
                  std::move(row.Name),
                  row.SwarmID.value_or(""),
                  std::move(row.OrganizationID),
                  std::move(*nodes),
                  std::move(*edges),
                  json::Time::FromTimePoint(row.CreatedAt),
                  json::Time::FromTimePoint(row.UpdatedAt)};
    // A size of 1 means that only the opening bracket is there, so the first flow gets no comma
    // before it.
    if (out.size() > 1) out += ',';
    if (auto written = json::AppendEncoded(out, flow); !written) return std::optional<std::string>();
  }
  out += ']';
  return std::optional<std::string>(std::move(out));
}

Result<void> Service::Delete(const Context& ctx, const std::string& id) const { return db_->DeleteFlow(ctx, id); }

Result<db::Deployment> Service::CreateDeployment(const Context& ctx, const std::string& flow_id,
                                                 const std::string& swarm_id,
                                                 const std::string& flow_properties) const {
  auto row = db_->CreateDeployment(ctx, {utils::NewUUID(), flow_id, swarm_id, flow_properties, "", "", "", true});
  if (!row) return row.error().Wrap("cannot create deployment");
  return row;
}

Result<std::vector<db::Deployment>> Service::GetDeployments(const Context& ctx, const std::string& swarm_id) const {
  return db_->GetDeployments(ctx, swarm_id);
}

// The channel leaves the map before it is closed: a wait that starts later finds none and returns
// empty details, while a wait in progress holds its own pointer and is woken. The database row is
// ended in either case, also when no channel was prepared.
Result<void> Service::EndDeployment(const Context& ctx, const std::string& swarm_id,
                                    const std::string& deployment_id) {
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard lock(deploymentDetailsMu);
    auto it = deploymentDetails.find(deployment_id);
    if (it != deploymentDetails.end()) {
      channel = it->second;
      deploymentDetails.erase(it);
    }
  }
  if (channel) {
    {
      std::lock_guard lock(channel->mutex);
      // Set under the channel's mutex, so that the change cannot fall between a waiter's check of
      // its condition and its going to sleep, which would lose the wake-up.
      channel->closed = true;
    }
    channel->cv.notify_all();
  }
  return db_->EndDeployment(ctx, {swarm_id, deployment_id});
}

// Has to run before the deploy message goes out, because PublishDeploymentDetails refuses an ID
// without a channel. A second call for the same ID puts a fresh, empty channel in place of the old
// one.
void Service::PrepareDeploymentDetails(const std::string& deployment_id) {
  log::Info("Preparing deployment details", {{"deploymentID", deployment_id}});
  std::lock_guard lock(deploymentDetailsMu);
  deploymentDetails[deployment_id] = std::make_shared<Channel>();
}

Result<DeploymentDetails> Service::WaitForDeploymentDetails(const Context& ctx, const std::string& deployment_id) {
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard lock(deploymentDetailsMu);
    auto it = deploymentDetails.find(deployment_id);
    if (it != deploymentDetails.end()) channel = it->second;
  }
  // No channel: the deployment ended before its wait began, and nothing
  // will hand its details over.
  if (!channel) return DeploymentDetails{};
  // The callback holds its own pointer, so the channel outlives its removal from the map. It takes
  // the mutex before notifying, because the end of the context is not set under that mutex and a
  // waiter about to sleep could otherwise miss it.
  auto wake = ctx.OnDone([channel] {
    std::lock_guard lock(channel->mutex);
    channel->cv.notify_all();
  });
  std::unique_lock lock(channel->mutex);
  channel->cv.wait(lock, [&] { return channel->value.has_value() || channel->closed || ctx.Done(); });
  ctx.RemoveOnDone(wake);
  // The value is looked at first, so details that have arrived win over a close or a cancellation
  // that came at the same time.
  if (channel->value) {
    DeploymentDetails details = std::move(*channel->value);
    // Moving from an optional leaves it holding a moved-from value; the reset is what marks the
    // channel as empty.
    channel->value.reset();
    return details;
  }
  if (channel->closed) return DeploymentDetails{};
  // With neither a value nor a close, the wait can only have ended because the context is done, so
  // there is an error to return.
  return *ctx.Err();
}

// Encoding, channel, deployment and swarm are checked in that order, and a failure of any of them
// returns before the waiter or the database gets the details.
Result<void> Service::PublishDeploymentDetails(const Context& ctx, const std::string& deployment_id,
                                               const std::string& managed_swarm, const DeploymentDetails& details) {
  auto encoded = json::Encode(details);
  if (!encoded) return encoded.error();
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard lock(deploymentDetailsMu);
    auto it = deploymentDetails.find(deployment_id);
    if (it != deploymentDetails.end()) channel = it->second;
  }
  if (!channel) return Errorf("deployment channel not found for ID: {}", deployment_id);
  auto deployment = db_->GetDeployment(ctx, deployment_id);
  if (!deployment) return deployment.error().Wrap("cannot get deployment");
  // An empty swarm is refused on its own, since it would otherwise match a deployment whose swarm
  // ID is empty.
  if (managed_swarm.empty() || deployment->SwarmID != managed_swarm) {
    return Error::New("only manager can publish deployment details");
  }
  bool taken = false;
  {
    std::lock_guard lock(channel->mutex);
    // A channel holds one set of details at a time. Details that find it full or closed are logged
    // and not handed to a waiter, but the statement at the end still stores them in the database.
    if (!channel->value && !channel->closed) {
      channel->value = details;
      taken = true;
    }
  }
  if (taken) {
    channel->cv.notify_all();
    log::Info("Published deployment details to channel", {{"deploymentID", deployment_id}});
  } else {
    log::Error("Channel full, discarding deployment details", {{"deploymentID", deployment_id}});
  }
  return db_->PublishDeploymentDetails(ctx, {*encoded, deployment_id});
}

}  // namespace qanto::api::services::flow
