/*
 * Holds the values that go into the control statements and come out of them, as plain aggregates
 * with no behaviour beyond comparison. Each struct is followed by a Boost.Describe line listing
 * its members, so generic code can walk a record field by field without code written for that
 * type. A caller fills a parameter record, its members are bound in sequence, and the columns of a
 * result fill a row record the same way. Position is therefore the contract: a struct, its
 * description and its statement have to change together. Row types compare by value, parameter
 * types do not.
 */
#pragma once

// Rows and parameters of the control query set (queries/control.sql). The
// fields of a row are its columns in order; the fields of a parameter
// record are bound to the statement's placeholders in order.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe/class.hpp>

namespace qanto::api::services::db {

// A DATETIME or TIMESTAMP column: UTC, to the second when the database
// wrote it.
using Time = std::chrono::system_clock::time_point;

// Swarms, nodes, organisations and users.

struct SwarmNode {
  std::string ID;
  std::string OrganizationID;
  // An empty optional is how a record expresses SQL NULL, which stays distinct from an empty
  // string. A column that can be NULL needs an optional here, since a plain string has no state
  // for it.
  std::optional<std::string> Ip;
  std::optional<std::string> PublicKey;
  std::optional<std::string> RegistrationCode;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<std::string> SwarmID;
  std::optional<std::string> Hostname;
  // Compares member by member. Two empty optionals count as equal, unlike two NULLs in SQL, and
  // times compare at the clock's full precision, so one carrying a fraction of a second differs
  // from the same time cut to whole seconds.
  bool operator==(const SwarmNode&) const = default;
};
// The description lists members in the order generic code visits them, and a member left out of it
// is invisible to that code although the struct still compiles. It stands in the struct's own
// namespace because Boost.Describe finds it by argument-dependent lookup.
BOOST_DESCRIBE_STRUCT(SwarmNode, (),
                      (ID, OrganizationID, Ip, PublicKey, RegistrationCode, CreatedAt, UpdatedAt, SwarmID, Hostname))

struct SwarmInfo {
  std::string ID;
  std::string OrganizationID;
  std::string ManagerNodeID;
  Time CreatedAt;
  Time UpdatedAt;
  bool operator==(const SwarmInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(SwarmInfo, (), (ID, OrganizationID, ManagerNodeID, CreatedAt, UpdatedAt))

struct Organization {
  std::string ID;
  std::string Name;
  Time CreatedAt;
  Time UpdatedAt;
  bool operator==(const Organization&) const = default;
};
BOOST_DESCRIBE_STRUCT(Organization, (), (ID, Name, CreatedAt, UpdatedAt))

struct GetSwarmNodeRow {
  // The first nine fields repeat those of SwarmNode one by one instead of nesting it, so a column
  // added to SwarmNode does not appear here by itself.
  std::string ID;
  std::string OrganizationID;
  std::optional<std::string> Ip;
  std::optional<std::string> PublicKey;
  std::optional<std::string> RegistrationCode;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<std::string> SwarmID;
  std::optional<std::string> Hostname;
  // The initialiser matters because a bare bool in a default-initialised record would hold an
  // indeterminate value. Strings, optionals and time points have constructors that give them a
  // defined start.
  bool IsManager = false;
  // Can be empty independently of IsManager; nothing in the record ties the two together, so check
  // it before use.
  std::optional<std::string> ManagerIp;
  bool operator==(const GetSwarmNodeRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetSwarmNodeRow, (),
                      (ID, OrganizationID, Ip, PublicKey, RegistrationCode, CreatedAt, UpdatedAt, SwarmID, Hostname,
                       IsManager, ManagerIp))

struct GetSwarmNodeWithSwarmRow {
  // Same ten leading fields as GetSwarmNodeRow but without ManagerIp. The two are unrelated types,
  // so a row of one cannot be passed where the other is expected.
  std::string ID;
  std::string OrganizationID;
  std::optional<std::string> Ip;
  std::optional<std::string> PublicKey;
  std::optional<std::string> RegistrationCode;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<std::string> SwarmID;
  std::optional<std::string> Hostname;
  bool IsManager = false;
  bool operator==(const GetSwarmNodeWithSwarmRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetSwarmNodeWithSwarmRow, (),
                      (ID, OrganizationID, Ip, PublicKey, RegistrationCode, CreatedAt, UpdatedAt, SwarmID, Hostname,
                       IsManager))

struct GetSwarmsForOrganizationRow {
  std::string ID;
  std::string OrganizationID;
  std::string ManagerNodeID;
  Time CreatedAt;
  Time UpdatedAt;
  // The db:: qualifier is needed because the member has the same name as its type; unqualified,
  // the name would change meaning inside the class, which compilers may reject. With the nine
  // fields of the nested record, the row carries 5 + 9 = 14 values.
  db::SwarmNode SwarmNode;  // the manager node
  bool operator==(const GetSwarmsForOrganizationRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetSwarmsForOrganizationRow, (),
                      (ID, OrganizationID, ManagerNodeID, CreatedAt, UpdatedAt, SwarmNode))

struct GetUserRow {
  std::string ID;
  std::string OrganizationID;
  // Qualified for the same reason as the nested node above. The row carries 2 + 4 = 6 values, and
  // the organisation's ID occurs twice among them, as OrganizationID and as Organization.ID.
  db::Organization Organization;
  bool operator==(const GetUserRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetUserRow, (), (ID, OrganizationID, Organization))

struct AssignSwarmNodeParams {
  // Optional like the SwarmID of SwarmNode, so the record can also carry "no swarm". It comes
  // before ID, the reverse of what the create records do.
  std::optional<std::string> SwarmID;
  std::string ID;
};
BOOST_DESCRIBE_STRUCT(AssignSwarmNodeParams, (), (SwarmID, ID))

struct CreateOrganizationParams {
  std::string ID;
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(CreateOrganizationParams, (), (ID, Name))

struct CreateSwarmInfoParams {
  std::string ID;
  std::string OrganizationID;
  std::string ManagerNodeID;
};
BOOST_DESCRIBE_STRUCT(CreateSwarmInfoParams, (), (ID, OrganizationID, ManagerNodeID))

struct CreateSwarmNodeParams {
  std::string ID;
  std::string OrganizationID;
  // The address, host name and public key have no place here; RegisterSwarmNodeParams carries
  // those, together with a registration code.
  std::optional<std::string> RegistrationCode;
};
BOOST_DESCRIBE_STRUCT(CreateSwarmNodeParams, (), (ID, OrganizationID, RegistrationCode))

struct CreateUserParams {
  std::string ID;
  std::string OrganizationID;
};
BOOST_DESCRIBE_STRUCT(CreateUserParams, (), (ID, OrganizationID))

struct GetSwarmParams {
  std::string ID;
  std::string OrganizationID;
};
BOOST_DESCRIBE_STRUCT(GetSwarmParams, (), (ID, OrganizationID))

struct RegisterSwarmNodeParams {
  // No node ID is among these values, so the statement cannot take one from this record. All four
  // fields have the same type, and a swapped pair would compile and bind the wrong values.
  std::optional<std::string> Ip;
  std::optional<std::string> Hostname;
  std::optional<std::string> PublicKey;
  std::optional<std::string> RegistrationCode;
};
BOOST_DESCRIBE_STRUCT(RegisterSwarmNodeParams, (), (Ip, Hostname, PublicKey, RegistrationCode))

struct UpdateSwarmNodeAddressParams {
  std::optional<std::string> Ip;
  std::optional<std::string> Hostname;
  // ID comes last, after the two values to store. Moving it to the front to match the other
  // records would shift all three bindings.
  std::string ID;
};
BOOST_DESCRIBE_STRUCT(UpdateSwarmNodeAddressParams, (), (Ip, Hostname, ID))

// The element catalogue, flows, deployments, artifacts and exceptions.

struct Element {
  std::string ID;
  std::string Name;
  std::string UserID;
  std::string OrganizationID;
  bool IsOrgAccessible = false;
  bool IsPublicAccessible = false;
  Time CreatedAt;
  Time UpdatedAt;
  // IsTraining precedes IsInference here, while CreateElementParams has them the other way round.
  // Both are bool, so copying by position between the two would swap them without a compile error.
  bool IsTraining = false;
  bool IsInference = false;
  std::optional<std::string> ParentElementID;
  bool operator==(const Element&) const = default;
};
BOOST_DESCRIBE_STRUCT(Element, (),
                      (ID, Name, UserID, OrganizationID, IsOrgAccessible, IsPublicAccessible, CreatedAt, UpdatedAt,
                       IsTraining, IsInference, ParentElementID))

struct ElementVersion {
  std::string ElementID;
  std::string Version;
  bool IsDraft = false;
  std::string Inputs;
  std::string Outputs;
  std::string Settings;
  Time CreatedAt;
  Time UpdatedAt;
  // The numeric parts are separate columns beside the Version text, and each can be missing on its
  // own. Nothing in this record derives them from the text or keeps them in step with it.
  std::optional<std::int64_t> VersionMajor;
  std::optional<std::int64_t> VersionMinor;
  std::optional<std::int64_t> VersionPatch;
  std::optional<std::string> DevNodeID;
  std::string FrameworkVersion;
  std::optional<std::int64_t> FrameworkVersionMajor;
  std::optional<std::int64_t> FrameworkVersionMinor;
  std::string Description;
  bool operator==(const ElementVersion&) const = default;
};
BOOST_DESCRIBE_STRUCT(ElementVersion, (),
                      (ElementID, Version, IsDraft, Inputs, Outputs, Settings, CreatedAt, UpdatedAt, VersionMajor,
                       VersionMinor, VersionPatch, DevNodeID, FrameworkVersion, FrameworkVersionMajor,
                       FrameworkVersionMinor, Description))

struct ElementVersionVariant {
  std::string ID;
  std::string ElementID;
  std::string Version;
  std::string Type;
  std::string Arch;
  // Path stands before Os here but after it in CreateElementVariantParams. Both are strings, so
  // the compiler does not notice a mix-up.
  std::string Path;
  std::string Os;
  bool operator==(const ElementVersionVariant&) const = default;
};
BOOST_DESCRIBE_STRUCT(ElementVersionVariant, (), (ID, ElementID, Version, Type, Arch, Path, Os))

struct Flow {
  std::string ID;
  std::string OrganizationID;
  std::string UserID;
  bool IsOrgAccessible = false;
  std::string Name;
  std::string Type;
  std::string Nodes;
  std::string Edges;
  std::string RawFlow;
  std::optional<std::string> SwarmID;
  Time CreatedAt;
  Time UpdatedAt;
  bool operator==(const Flow&) const = default;
};
BOOST_DESCRIBE_STRUCT(Flow, (),
                      (ID, OrganizationID, UserID, IsOrgAccessible, Name, Type, Nodes, Edges, RawFlow, SwarmID,
                       CreatedAt, UpdatedAt))

// A flow with what its organisation's list shows of it.
struct GetFlowListForOrganizationRow {
  // A narrower row than Flow: UserID, IsOrgAccessible, Type and RawFlow are absent, and Name and
  // SwarmID come ahead of OrganizationID.
  std::string ID;
  std::string Name;
  std::optional<std::string> SwarmID;
  std::string OrganizationID;
  std::string Nodes;
  std::string Edges;
  Time CreatedAt;
  Time UpdatedAt;
  bool operator==(const GetFlowListForOrganizationRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetFlowListForOrganizationRow, (),
                      (ID, Name, SwarmID, OrganizationID, Nodes, Edges, CreatedAt, UpdatedAt))

struct Deployment {
  std::string ID;
  std::string FlowID;
  std::string SwarmID;
  Time DeployedAt;
  std::string FlowProperties;
  std::string Cid;
  std::string MetadataCid;
  std::string Watermark;
  bool Running = false;
  // Empty when no end time is stored. Running is a separate column, and the record does not
  // enforce that the two agree.
  std::optional<Time> EndedAt;
  std::string Details;
  bool operator==(const Deployment&) const = default;
};
BOOST_DESCRIBE_STRUCT(Deployment, (),
                      (ID, FlowID, SwarmID, DeployedAt, FlowProperties, Cid, MetadataCid, Watermark, Running, EndedAt,
                       Details))

struct Artifact {
  std::string ID;
  std::string CanvasID;
  std::string RuntimeDeploymentID;
  std::string ElementKey;
  std::string ArtifactType;
  std::string Properties;
  std::string Cid;
  std::string MetadataCid;
  std::string Watermark;
  std::string CreatorID;
  std::string OrgID;
  Time CreatedAt;
  std::string Name;
  // Optional here, unlike the UpdatedAt of elements and flows, so a reader must allow for an
  // artifact without one.
  std::optional<Time> UpdatedAt;
  bool operator==(const Artifact&) const = default;
};
BOOST_DESCRIBE_STRUCT(Artifact, (),
                      (ID, CanvasID, RuntimeDeploymentID, ElementKey, ArtifactType, Properties, Cid, MetadataCid,
                       Watermark, CreatorID, OrgID, CreatedAt, Name, UpdatedAt))

struct ArtifactElement {
  std::string ArtifactID;
  std::string ElementID;
  bool operator==(const ArtifactElement&) const = default;
};
BOOST_DESCRIBE_STRUCT(ArtifactElement, (), (ArtifactID, ElementID))

struct ElementException {
  std::string RuntimeDeploymentID;
  std::string ElementKey;
  Time CreatedAt;
  std::string Stacktrace;
  bool operator==(const ElementException&) const = default;
};
BOOST_DESCRIBE_STRUCT(ElementException, (), (RuntimeDeploymentID, ElementKey, CreatedAt, Stacktrace))

struct GetArtifactForElementRow {
  // Both nested records are qualified because their members share the type names. The row carries
  // 14 + 2 + 1 = 17 values, with FlowProperties last, so a column added to Artifact moves
  // everything after it.
  db::Artifact Artifact;
  db::ArtifactElement ArtifactElement;
  std::string FlowProperties;
  bool operator==(const GetArtifactForElementRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetArtifactForElementRow, (), (Artifact, ArtifactElement, FlowProperties))

struct GetCanvasAndUserAndOrgForDeploymentRow {
  std::string CanvasID;
  std::string DeployerID;
  std::string OrgID;
  bool operator==(const GetCanvasAndUserAndOrgForDeploymentRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetCanvasAndUserAndOrgForDeploymentRow, (), (CanvasID, DeployerID, OrgID))

struct CreateElementParams {
  std::string ID;
  std::string Name;
  std::string UserID;
  std::string OrganizationID;
  bool IsOrgAccessible = false;
  bool IsPublicAccessible = false;
  // IsInference is bound before IsTraining, the opposite of the order in Element. Assigning by
  // name avoids the trap.
  bool IsInference = false;
  bool IsTraining = false;
  std::optional<std::string> ParentElementID;
};
BOOST_DESCRIBE_STRUCT(CreateElementParams, (),
                      (ID, Name, UserID, OrganizationID, IsOrgAccessible, IsPublicAccessible, IsInference, IsTraining,
                       ParentElementID))

struct CreateElementVersionParams {
  std::string ElementID;
  std::string Version;
  // FrameworkVersion is third here but thirteenth in ElementVersion, and DevNodeID follows the
  // numeric parts instead of preceding FrameworkVersion. The record has no times, so a caller
  // cannot supply CreatedAt or UpdatedAt through it.
  std::string FrameworkVersion;
  bool IsDraft = false;
  std::string Inputs;
  std::string Outputs;
  std::string Settings;
  std::optional<std::int64_t> VersionMajor;
  std::optional<std::int64_t> VersionMinor;
  std::optional<std::int64_t> VersionPatch;
  std::optional<std::int64_t> FrameworkVersionMajor;
  std::optional<std::int64_t> FrameworkVersionMinor;
  std::optional<std::string> DevNodeID;
  std::string Description;
};
BOOST_DESCRIBE_STRUCT(CreateElementVersionParams, (),
                      (ElementID, Version, FrameworkVersion, IsDraft, Inputs, Outputs, Settings, VersionMajor,
                       VersionMinor, VersionPatch, FrameworkVersionMajor, FrameworkVersionMinor, DevNodeID,
                       Description))

struct GetElementVersionParams {
  std::string ElementID;
  std::string Version;
};
BOOST_DESCRIBE_STRUCT(GetElementVersionParams, (), (ElementID, Version))

struct RemoveElementVersionParams {
  // Has the same fields as GetElementVersionParams but is its own type, so a lookup's parameters
  // cannot be handed to the removal by accident.
  std::string ElementID;
  std::string Version;
};
BOOST_DESCRIBE_STRUCT(RemoveElementVersionParams, (), (ElementID, Version))

struct CreateElementVariantParams {
  std::string ID;
  std::string ElementID;
  std::string Version;
  std::string Type;
  std::string Arch;
  // Os is bound before Path, unlike in ElementVersionVariant.
  std::string Os;
  std::string Path;
};
BOOST_DESCRIBE_STRUCT(CreateElementVariantParams, (), (ID, ElementID, Version, Type, Arch, Os, Path))

struct RemoveElementVariantParams {
  std::string ID;
  std::string ElementID;
};
BOOST_DESCRIBE_STRUCT(RemoveElementVariantParams, (), (ID, ElementID))

struct CreateFlowParams {
  std::string ID;
  std::string Name;
  std::string UserID;
  std::string OrganizationID;
  std::optional<std::string> SwarmID;
  std::string Nodes;
  std::string Edges;
};
BOOST_DESCRIBE_STRUCT(CreateFlowParams, (), (ID, Name, UserID, OrganizationID, SwarmID, Nodes, Edges))

struct UpdateFlowParams {
  // Takes the same values as CreateFlowParams except UserID, which it cannot change, and has ID
  // last instead of first.
  std::string Name;
  std::string OrganizationID;
  std::optional<std::string> SwarmID;
  std::string Nodes;
  std::string Edges;
  std::string ID;
};
BOOST_DESCRIBE_STRUCT(UpdateFlowParams, (), (Name, OrganizationID, SwarmID, Nodes, Edges, ID))

struct CreateDeploymentParams {
  std::string ID;
  std::string FlowID;
  std::string SwarmID;
  std::string FlowProperties;
  std::string Cid;
  std::string MetadataCid;
  std::string Watermark;
  // Set by the caller and false unless stated. DeployedAt, EndedAt and Details of Deployment are
  // not among the parameters.
  bool Running = false;
};
BOOST_DESCRIBE_STRUCT(CreateDeploymentParams, (),
                      (ID, FlowID, SwarmID, FlowProperties, Cid, MetadataCid, Watermark, Running))

struct EndDeploymentParams {
  // SwarmID comes before ID and both are plain strings, so reversed arguments would still compile.
  std::string SwarmID;
  std::string ID;
};
BOOST_DESCRIBE_STRUCT(EndDeploymentParams, (), (SwarmID, ID))

struct PublishDeploymentDetailsParams {
  std::string Details;
  std::string ID;
};
BOOST_DESCRIBE_STRUCT(PublishDeploymentDetailsParams, (), (Details, ID))

struct CreateArtifactParams {
  std::string ID;
  std::string CanvasID;
  std::string RuntimeDeploymentID;
  // Name is fourth here but thirteenth in Artifact, where it follows CreatedAt. Neither of the
  // artifact's times can be given through this record.
  std::string Name;
  std::string ElementKey;
  std::string ArtifactType;
  std::string Properties;
  std::string Cid;
  std::string MetadataCid;
  std::string Watermark;
  std::string CreatorID;
  std::string OrgID;
};
BOOST_DESCRIBE_STRUCT(CreateArtifactParams, (),
                      (ID, CanvasID, RuntimeDeploymentID, Name, ElementKey, ArtifactType, Properties, Cid,
                       MetadataCid, Watermark, CreatorID, OrgID))

struct CreateArtifactElementParams {
  std::string ArtifactID;
  std::string ElementID;
};
BOOST_DESCRIBE_STRUCT(CreateArtifactElementParams, (), (ArtifactID, ElementID))

struct GetArtifactForElementParams {
  std::string ArtifactID;
  std::string ElementID;
};
BOOST_DESCRIBE_STRUCT(GetArtifactForElementParams, (), (ArtifactID, ElementID))

struct CreateElementExceptionParams {
  // Lacks the CreatedAt that ElementException has, so the caller cannot choose the time of the
  // exception here.
  std::string RuntimeDeploymentID;
  std::string ElementKey;
  std::string Stacktrace;
};
BOOST_DESCRIBE_STRUCT(CreateElementExceptionParams, (), (RuntimeDeploymentID, ElementKey, Stacktrace))

}  // namespace qanto::api::services::db
