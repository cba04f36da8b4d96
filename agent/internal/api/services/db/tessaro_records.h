/*
 * Declares plain aggregates that carry data between C++ callers and SQL queries, with no logic of
 * their own. A caller fills a Params struct, and results come back in a Row struct or a table
 * struct such as Project; wider rows nest table structs rather than repeat their fields. Each
 * struct is followed by a BOOST_DESCRIBE_STRUCT line that makes its members visible to generic
 * code, so a field is written twice. A change to a query's columns or placeholders must reach both
 * places, in the same position. The row structs declared here compare by value; the Params structs
 * do not.
 */
#pragma once

// Rows and parameters of the desktop-client query set (queries/tessaro.sql):
// projects, canvases and their versions, deployment maps and their runs,
// clusters, computers, devices, connections, artifacts, element exceptions
// and run history. Field order is column order for rows and binding order
// for parameters.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "agent/internal/api/services/db/control_records.h"

namespace qanto::api::services::db {

// Projects and canvases.

struct Project {
  // The first four fields are what CreateProjectParams supplies, in the same order. The times and
  // Deleted have no counterpart there, so a caller creating a project does not pass them.
  std::string ID;
  std::string Name;
  std::string CreatorID;
  std::string OrgID;
  // Time is not declared here and arrives through control_records.h. It needs an operator== of its
  // own, or the defaulted comparisons of the structs that hold it are deleted and comparing two
  // rows stops compiling.
  Time CreatedAt;
  Time UpdatedAt;
  // Without the initialiser a default-constructed row would hold an indeterminate bool, and
  // comparing it would be undefined. The struct stays an aggregate, so brace initialisation still
  // works.
  bool Deleted = false;
  // Compares all members in declaration order, times and Deleted included, so two reads of one
  // project are unequal once UpdatedAt has moved. A new field takes part without a change here.
  bool operator==(const Project&) const = default;
};
// The empty parentheses say there are no base classes. Reflection sees the members in the order of
// this list, not of the struct, so both orders must agree. A misspelt name fails to compile, but a
// field left out compiles and is merely invisible to generic code. The line must stay in the
// struct's namespace, because Boost.Describe finds the description by argument-dependent lookup.
BOOST_DESCRIBE_STRUCT(Project, (), (ID, Name, CreatorID, OrgID, CreatedAt, UpdatedAt, Deleted))

// One row of `canvas`.
struct Canva {
  std::string ID;
  std::string CreatorID;
  std::string OrgID;
  std::string ProjectID;
  // Optional because a canvas may have no such version. An empty optional and an empty string are
  // different values and compare unequal, so use std::nullopt for "none" rather than "".
  std::optional<std::string> LatestVersionID;
  Time CreatedAt;
  Time UpdatedAt;
  bool Deleted = false;
  // The two draft fields stay after Deleted although they belong with LatestVersionID by meaning.
  // Moving them up would shift CreatedAt, UpdatedAt and Deleted to other columns.
  std::optional<std::string> DraftVersionID;
  std::optional<std::string> DraftDeploymentMapID;
  bool operator==(const Canva&) const = default;
};
BOOST_DESCRIBE_STRUCT(Canva, (),
                      (ID, CreatorID, OrgID, ProjectID, LatestVersionID, CreatedAt, UpdatedAt, Deleted, DraftVersionID,
                       DraftDeploymentMapID))

struct CanvasVersion {
  std::string ID;
  std::string CreatorID;
  std::string OrgID;
  std::string CanvasID;
  std::string Name;
  std::string Properties;
  Time CreatedAt;
  Time UpdatedAt;
  bool Deleted = false;
  bool IsDraft = false;
  // Eleventh and last column. CreateCanvasVersionParams also ends with this field, but its earlier
  // fields run in another order, so the two structs cannot be filled from one positional list.
  std::string FrameMethod;
  bool operator==(const CanvasVersion&) const = default;
};
BOOST_DESCRIBE_STRUCT(CanvasVersion, (),
                      (ID, CreatorID, OrgID, CanvasID, Name, Properties, CreatedAt, UpdatedAt, Deleted, IsDraft,
                       FrameMethod))

// Deployment maps and their runs.

struct DeploymentMap {
  std::string ID;
  std::string DeployerID;
  std::string OrgID;
  std::string Name;
  std::string Description;
  std::string Mappings;
  std::string ProjectID;
  std::string CanvasID;
  std::string CanvasVersionID;
  std::optional<std::string> RuntimeDeploymentID;
  Time CreatedAt;
  Time UpdatedAt;
  bool IsDraft = false;
  bool Deleted = false;
  std::string Status;
  // Comes last here but second in LatestDeploymentMapRun and CreateDeploymentMapParams. Nearly all
  // the neighbours are strings, so values copied by position would compile and land in the wrong
  // fields.
  std::string ClusterID;
  bool operator==(const DeploymentMap&) const = default;
};
BOOST_DESCRIBE_STRUCT(DeploymentMap, (),
                      (ID, DeployerID, OrgID, Name, Description, Mappings, ProjectID, CanvasID, CanvasVersionID,
                       RuntimeDeploymentID, CreatedAt, UpdatedAt, IsDraft, Deleted, Status, ClusterID))

// One row of the view `latest_deployment_map_run`: a map with its newest
// run; the four run fields are absent when the map never ran.
struct LatestDeploymentMapRun {
  std::string ID;
  std::string ClusterID;
  std::string DeployerID;
  std::string OrgID;
  std::string Name;
  std::string Description;
  std::string Mappings;
  std::string ProjectID;
  std::string CanvasID;
  std::string CanvasVersionID;
  Time CreatedAt;
  Time UpdatedAt;
  bool IsDraft = false;
  bool Deleted = false;
  // Where DeploymentMap has a plain Status and a RuntimeDeploymentID, this row takes both from the
  // newest run. Check for a value before dereferencing. Two maps that never ran compare equal in
  // these four fields, since empty optionals are equal.
  std::optional<std::string> LatestStatus;
  std::optional<std::string> LatestRuntimeDeploymentID;
  std::optional<Time> LatestRunCreatedAt;
  std::optional<Time> LatestRunUpdatedAt;
  bool operator==(const LatestDeploymentMapRun&) const = default;
};
BOOST_DESCRIBE_STRUCT(LatestDeploymentMapRun, (),
                      (ID, ClusterID, DeployerID, OrgID, Name, Description, Mappings, ProjectID, CanvasID,
                       CanvasVersionID, CreatedAt, UpdatedAt, IsDraft, Deleted, LatestStatus,
                       LatestRuntimeDeploymentID, LatestRunCreatedAt, LatestRunUpdatedAt))

struct GetCanvasesRow {
  // The type is written db::Canva because the member has the same name. Unqualified, the name
  // would mean the type and then the member within one class, which C++ does not allow. Read flat,
  // Canva fills columns 1 to 10 and CanvasVersion 11 to 21.
  db::Canva Canva;
  db::CanvasVersion CanvasVersion;
  bool operator==(const GetCanvasesRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetCanvasesRow, (), (Canva, CanvasVersion))

struct GetAllCanvasesRow {
  db::Canva Canva;
  db::CanvasVersion CanvasVersion;
  // Follows 10 canvas and 11 version columns, so it covers columns 22 to 37. The member is not
  // optional, so this row has no way to say that a canvas has no map.
  db::DeploymentMap DeploymentMap;
  bool operator==(const GetAllCanvasesRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetAllCanvasesRow, (), (Canva, CanvasVersion, DeploymentMap))

struct GetCanvasDraftRow {
  db::Canva Canva;
  // Sits between the other two: canvas in columns 1 to 10, map with run in 11 to 28, version in 29
  // to 39. A column added to the view moves every version column along by one.
  db::LatestDeploymentMapRun LatestDeploymentMapRun;
  db::CanvasVersion CanvasVersion;
  bool operator==(const GetCanvasDraftRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetCanvasDraftRow, (), (Canva, LatestDeploymentMapRun, CanvasVersion))

struct GetDeploymentDetailRow {
  // Holds the same three parts as GetCanvasDraftRow and the same 39 columns, but in another order:
  // 1 to 18 here, then version 19 to 29 and canvas 30 to 39. A check on the column count alone
  // would not tell the two rows apart.
  db::LatestDeploymentMapRun LatestDeploymentMapRun;
  db::CanvasVersion CanvasVersion;
  db::Canva Canva;
  bool operator==(const GetDeploymentDetailRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetDeploymentDetailRow, (), (LatestDeploymentMapRun, CanvasVersion, Canva))

struct GetDeploymentSummariesRow {
  std::string ID;
  std::string Name;
  std::string Description;
  // This field, the run time and the deployment ID are optional, as in LatestDeploymentMapRun, so
  // a summary can describe a map without a run.
  std::optional<std::string> LatestStatus;
  std::optional<Time> LatestRunCreatedAt;
  std::optional<std::string> RuntimeDeploymentID;  // the newest run's deployment
  std::string CanvasName;                          // the name of the project holding the canvas
  std::string CanvasVersionName;
  std::string CanvasProperties;
  bool operator==(const GetDeploymentSummariesRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetDeploymentSummariesRow, (),
                      (ID, Name, Description, LatestStatus, LatestRunCreatedAt, RuntimeDeploymentID, CanvasName,
                       CanvasVersionName, CanvasProperties))

// Clusters, computers, devices and connections.

struct Cluster {
  std::string ID;
  std::string Name;
  std::string Description;
  bool IsLocal = false;
  bool Deleted = false;
  Time CreatedAt;
  Time UpdatedAt;
  bool operator==(const Cluster&) const = default;
};
BOOST_DESCRIBE_STRUCT(Cluster, (), (ID, Name, Description, IsLocal, Deleted, CreatedAt, UpdatedAt))

struct Computer {
  std::string ID;
  std::string ClusterID;
  std::string UserID;
  std::string OrgID;
  std::string FriendlyName;
  std::string RuntimeNodeID;
  Time CreatedAt;
  Time UpdatedAt;
  bool Deleted = false;
  bool operator==(const Computer&) const = default;
};
BOOST_DESCRIBE_STRUCT(Computer, (),
                      (ID, ClusterID, UserID, OrgID, FriendlyName, RuntimeNodeID, CreatedAt, UpdatedAt, Deleted))

// A computer with its swarm node's host name and address.
struct GetComputersRow {
  // Computer takes columns 1 to 9, which leaves Hostname at 10 and Ip at 11. Those two are
  // optional, so a computer can be returned without node details. GetComputerRow is an alias of
  // this struct, not a new type, so overloads cannot distinguish the two.
  db::Computer Computer;
  std::optional<std::string> Hostname;
  std::optional<std::string> Ip;
  bool operator==(const GetComputersRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetComputersRow, (), (Computer, Hostname, Ip))

using GetComputerRow = GetComputersRow;

// Has no Computer member, only the node's ID, which corresponds to Computer::RuntimeNodeID. There
// is no friendly name or cluster to read from such a row.
struct GetUnprovisionedComputersRow {
  std::string RuntimeNodeID;
  std::optional<std::string> Hostname;
  std::optional<std::string> Ip;
  bool operator==(const GetUnprovisionedComputersRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetUnprovisionedComputersRow, (), (RuntimeNodeID, Hostname, Ip))

struct Device {
  // The first ten fields, up to Settings, match CreateDeviceParams in name and order; keep the two
  // in step when adding a field.
  std::string ID;
  std::string ClusterID;
  std::string CreatorID;
  std::string OrgID;
  std::string FriendlyName;
  std::string TypeName;
  std::string SubtypeName;
  std::string ElementID;
  std::string ElementVersion;
  std::string Settings;
  Time CreatedAt;
  Time UpdatedAt;
  bool Deleted = false;
  bool operator==(const Device&) const = default;
};
BOOST_DESCRIBE_STRUCT(Device, (),
                      (ID, ClusterID, CreatorID, OrgID, FriendlyName, TypeName, SubtypeName, ElementID, ElementVersion,
                       Settings, CreatedAt, UpdatedAt, Deleted))

// Another agent this agent knows, or (Local) this agent itself.
struct Connection {
  std::string NodeID;
  std::string Ip;
  std::string Name;
  // Signed and 64 bits wide, so the type itself admits negative values and values above 65535.
  // Code that narrows it to a 16-bit port has to check the range first.
  std::int64_t Port = 0;
  std::string PublicKey;
  std::string SwarmID;
  std::string Version;
  bool Local = false;
  Time CreatedAt;
  Time UpdatedAt;
  bool operator==(const Connection&) const = default;
};
BOOST_DESCRIBE_STRUCT(Connection, (), (NodeID, Ip, Name, Port, PublicKey, SwarmID, Version, Local, CreatedAt, UpdatedAt))

// An agent whose connection query this agent approved, with the key it
// presented.
struct ApprovedPeer {
  std::string NodeID;
  std::string PublicKey;
  std::string Label;
  // Has no counterpart in UpsertApprovedPeerParams, so the caller passes the key and label but not
  // the approval time.
  Time ApprovedAt;
  bool operator==(const ApprovedPeer&) const = default;
};
BOOST_DESCRIBE_STRUCT(ApprovedPeer, (), (NodeID, PublicKey, Label, ApprovedAt))

// Artifacts, element exceptions and run history.

using GetArtifactRow = GetArtifactForElementRow;
using GetArtifactsForCanvasRow = GetArtifactForElementRow;
using GetArtifactsForElementRow = GetArtifactForElementRow;

// A run's deployment row, then the run's status.
struct GetRunHistoryForCanvasRow {
  std::string ID;
  std::string FlowID;
  std::string SwarmID;
  Time DeployedAt;
  std::string FlowProperties;
  std::string Cid;
  std::string MetadataCid;
  std::string Watermark;
  bool Running = false;
  // Separate from Running: the optional can be empty, and nothing in this struct ties the two
  // fields together.
  std::optional<Time> EndedAt;
  std::string Details;
  // Twelfth column, after the eleven of the deployment row. A column added to that row belongs
  // before this field.
  std::string Status;
  bool operator==(const GetRunHistoryForCanvasRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetRunHistoryForCanvasRow, (),
                      (ID, FlowID, SwarmID, DeployedAt, FlowProperties, Cid, MetadataCid, Watermark, Running, EndedAt,
                       Details, Status))

// Parameters.

struct CreateProjectParams {
  std::string ID;
  std::string Name;
  std::string CreatorID;
  std::string OrgID;
};
BOOST_DESCRIBE_STRUCT(CreateProjectParams, (), (ID, Name, CreatorID, OrgID))

struct GetProjectParams {
  // ID comes first here, while DeleteProjectParams starts with CreatorID. Both are strings, so
  // {creator, id} compiles for either struct and binds the wrong values in this one. Designated
  // initialisers avoid the mix-up.
  std::string ID;
  std::string CreatorID;
};
BOOST_DESCRIBE_STRUCT(GetProjectParams, (), (ID, CreatorID))

struct RestoreProjectParams {
  std::string ID;
  std::string CreatorID;
};
BOOST_DESCRIBE_STRUCT(RestoreProjectParams, (), (ID, CreatorID))

struct RenameProjectParams {
  // The new value precedes the two keys, matching the order in which an UPDATE names its SET value
  // before its WHERE values.
  std::string Name;
  std::string CreatorID;
  std::string ID;
};
BOOST_DESCRIBE_STRUCT(RenameProjectParams, (), (Name, CreatorID, ID))

struct DeleteProjectParams {
  std::string CreatorID;
  std::string ID;
};
BOOST_DESCRIBE_STRUCT(DeleteProjectParams, (), (CreatorID, ID))

struct CreateCanvasParams {
  std::string ID;
  std::string CreatorID;
  std::string OrgID;
  std::string ProjectID;
  // Both version IDs may be left empty at creation and filled later through
  // SetLatestCanvasVersionParams and SetDraftCanvasVersionParams. The draft deployment map cannot
  // be given here at all; SetCanvasDraftDeploymentMapParams carries it.
  std::optional<std::string> LatestVersionID;
  std::optional<std::string> DraftVersionID;
};
BOOST_DESCRIBE_STRUCT(CreateCanvasParams, (), (ID, CreatorID, OrgID, ProjectID, LatestVersionID, DraftVersionID))

struct GetCanvasParams {
  std::string ID;
  std::string CreatorID;
};
BOOST_DESCRIBE_STRUCT(GetCanvasParams, (), (ID, CreatorID))

struct RestoreCanvasParams {
  std::string ID;
  std::string CreatorID;
};
BOOST_DESCRIBE_STRUCT(RestoreCanvasParams, (), (ID, CreatorID))

struct GetCanvasesParams {
  std::string CreatorID;
  std::string ProjectID;
};
BOOST_DESCRIBE_STRUCT(GetCanvasesParams, (), (CreatorID, ProjectID))

struct GetCanvasDraftParams {
  std::string ID;
  std::string CreatorID;
};
BOOST_DESCRIBE_STRUCT(GetCanvasDraftParams, (), (ID, CreatorID))

struct SetDraftCanvasVersionParams {
  // Optional so that the same struct can carry a new draft or none. std::nullopt stands for no
  // value, while "" would be a real, empty ID.
  std::optional<std::string> DraftVersionID;
  std::string ID;
  std::string CreatorID;
};
BOOST_DESCRIBE_STRUCT(SetDraftCanvasVersionParams, (), (DraftVersionID, ID, CreatorID))

struct SetLatestCanvasVersionParams {
  std::optional<std::string> LatestVersionID;
  std::string ID;
  std::string CreatorID;
};
BOOST_DESCRIBE_STRUCT(SetLatestCanvasVersionParams, (), (LatestVersionID, ID, CreatorID))

struct SetCanvasDraftDeploymentMapParams {
  std::optional<std::string> DraftDeploymentMapID;
  std::string ID;
  std::string CreatorID;
};
BOOST_DESCRIBE_STRUCT(SetCanvasDraftDeploymentMapParams, (), (DraftDeploymentMapID, ID, CreatorID))

struct DeleteCanvasParams {
  std::string CreatorID;
  std::string ID;
};
BOOST_DESCRIBE_STRUCT(DeleteCanvasParams, (), (CreatorID, ID))

struct CreateCanvasVersionParams {
  std::string ID;
  std::string CanvasID;
  std::string Name;
  std::string Properties;
  std::string CreatorID;
  std::string OrgID;
  bool IsDraft = false;
  std::string FrameMethod;
};
BOOST_DESCRIBE_STRUCT(CreateCanvasVersionParams, (),
                      (ID, CanvasID, Name, Properties, CreatorID, OrgID, IsDraft, FrameMethod))

struct GetCanvasVersionParams {
  std::string CanvasID;
  std::string ID;
  std::string CreatorID;
};
BOOST_DESCRIBE_STRUCT(GetCanvasVersionParams, (), (CanvasID, ID, CreatorID))

struct GetCanvasVersionByIdParams {
  // Unlike GetCanvasVersionParams this has no CreatorID, so the lookup depends on the canvas and
  // version alone.
  std::string CanvasID;
  std::string ID;
};
BOOST_DESCRIBE_STRUCT(GetCanvasVersionByIdParams, (), (CanvasID, ID))

struct GetCanvasVersionsParams {
  std::string CanvasID;
  std::string CreatorID;
};
BOOST_DESCRIBE_STRUCT(GetCanvasVersionsParams, (), (CanvasID, CreatorID))

struct UpdateDraftCanvasParams {
  std::string Name;
  std::string Properties;
  std::string FrameMethod;
  // ID precedes CreatorID here, but RenameCanvasVersionParams has them the other way round.
  std::string ID;
  std::string CreatorID;
};
BOOST_DESCRIBE_STRUCT(UpdateDraftCanvasParams, (), (Name, Properties, FrameMethod, ID, CreatorID))

struct RenameCanvasVersionParams {
  std::string Name;
  std::string CreatorID;
  std::string ID;
};
BOOST_DESCRIBE_STRUCT(RenameCanvasVersionParams, (), (Name, CreatorID, ID))

struct DeleteCanvasVersionParams {
  std::string CreatorID;
  std::string ID;
};
BOOST_DESCRIBE_STRUCT(DeleteCanvasVersionParams, (), (CreatorID, ID))

struct CreateDeploymentMapParams {
  std::string ID;
  std::string ClusterID;
  std::string DeployerID;
  std::string OrgID;
  std::string Name;
  std::string Description;
  std::string Mappings;
  std::string ProjectID;
  std::string CanvasID;
  std::string CanvasVersionID;
  std::optional<std::string> RuntimeDeploymentID;
  bool IsDraft = false;
  std::string Status;
};
BOOST_DESCRIBE_STRUCT(CreateDeploymentMapParams, (),
                      (ID, ClusterID, DeployerID, OrgID, Name, Description, Mappings, ProjectID, CanvasID,
                       CanvasVersionID, RuntimeDeploymentID, IsDraft, Status))

struct UpdateDraftDeploymentMapParams {
  std::string Name;
  std::string Description;
  std::string Mappings;
  std::string ID;
  std::string DeployerID;
};
BOOST_DESCRIBE_STRUCT(UpdateDraftDeploymentMapParams, (), (Name, Description, Mappings, ID, DeployerID))

struct UpdateDeploymentMapNameDescriptionParams {
  std::string Name;
  std::string Description;
  std::string ID;
  // The map is picked by ID and cluster, whereas UpdateDraftDeploymentMapParams uses ID and
  // deployer and also carries Mappings.
  std::string ClusterID;
};
BOOST_DESCRIBE_STRUCT(UpdateDeploymentMapNameDescriptionParams, (), (Name, Description, ID, ClusterID))

struct SetDeploymentMapDeploymentParams {
  std::optional<std::string> RuntimeDeploymentID;
  std::string ID;
};
BOOST_DESCRIBE_STRUCT(SetDeploymentMapDeploymentParams, (), (RuntimeDeploymentID, ID))

struct UpdateDeploymentMapStatusWithRuntimeDeploymentIDParams {
  std::string Status;
  // There is no map ID, so this is the only field that can select a row. It is optional like the
  // column it corresponds to; in SQL a plain = against NULL is never true, so an empty value would
  // match nothing in such a comparison.
  std::optional<std::string> RuntimeDeploymentID;
};
BOOST_DESCRIBE_STRUCT(UpdateDeploymentMapStatusWithRuntimeDeploymentIDParams, (), (Status, RuntimeDeploymentID))

struct DeleteDeploymentMapsParams {
  // The one list among these parameters: a single field with any number of IDs, including none, so
  // field count and value count can differ. The one ClusterID applies to the whole batch.
  std::vector<std::string> Ids;
  std::string ClusterID;
};
BOOST_DESCRIBE_STRUCT(DeleteDeploymentMapsParams, (), (Ids, ClusterID))

struct GetLatestDeploymentMapParams {
  std::string ID;
  std::string ClusterID;
};
BOOST_DESCRIBE_STRUCT(GetLatestDeploymentMapParams, (), (ID, ClusterID))

struct GetLatestDeploymentMapsForCanvasParams {
  std::string CanvasID;
  std::string ClusterID;
};
BOOST_DESCRIBE_STRUCT(GetLatestDeploymentMapsForCanvasParams, (), (CanvasID, ClusterID))

struct GetDeploymentDetailParams {
  std::string ID;
  std::string ClusterID;
};
BOOST_DESCRIBE_STRUCT(GetDeploymentDetailParams, (), (ID, ClusterID))

struct CreateDeploymentMapDeploymentParams {
  std::string DeploymentMapID;
  // A plain string here, though optional in DeploymentMap: a run entry is created with a
  // deployment ID. UpdateDeploymentMapDeploymentStatusParams later uses that ID, without the
  // map's, to name the run.
  std::string RuntimeDeploymentID;
  std::string Status;
};
BOOST_DESCRIBE_STRUCT(CreateDeploymentMapDeploymentParams, (), (DeploymentMapID, RuntimeDeploymentID, Status))

struct UpdateDeploymentMapDeploymentStatusParams {
  std::string Status;
  std::string RuntimeDeploymentID;
};
BOOST_DESCRIBE_STRUCT(UpdateDeploymentMapDeploymentStatusParams, (), (Status, RuntimeDeploymentID))

struct CreateClusterParams {
  std::string ID;
  std::string Name;
  std::string Description;
  bool IsLocal = false;
};
BOOST_DESCRIBE_STRUCT(CreateClusterParams, (), (ID, Name, Description, IsLocal))

struct RenameClusterParams {
  std::string Name;
  std::string Description;
  std::string ID;
};
BOOST_DESCRIBE_STRUCT(RenameClusterParams, (), (Name, Description, ID))

struct CreateComputerParams {
  std::string ID;
  std::string ClusterID;
  std::string UserID;
  std::string OrgID;
  std::string FriendlyName;
  std::string RuntimeNodeID;
};
BOOST_DESCRIBE_STRUCT(CreateComputerParams, (), (ID, ClusterID, UserID, OrgID, FriendlyName, RuntimeNodeID))

struct GetComputerParams {
  // Cluster first, then ID; DeleteComputerParams reverses them. Swapped strings would still
  // compile.
  std::string ClusterID;
  std::string ID;
};
BOOST_DESCRIBE_STRUCT(GetComputerParams, (), (ClusterID, ID))

struct RenameComputerParams {
  std::string FriendlyName;
  std::string ID;
};
BOOST_DESCRIBE_STRUCT(RenameComputerParams, (), (FriendlyName, ID))

struct DeleteComputerParams {
  std::string ID;
  std::string ClusterID;
};
BOOST_DESCRIBE_STRUCT(DeleteComputerParams, (), (ID, ClusterID))

struct CreateDeviceParams {
  std::string ID;
  std::string ClusterID;
  std::string CreatorID;
  std::string OrgID;
  std::string FriendlyName;
  std::string TypeName;
  std::string SubtypeName;
  std::string ElementID;
  std::string ElementVersion;
  std::string Settings;
};
BOOST_DESCRIBE_STRUCT(CreateDeviceParams, (),
                      (ID, ClusterID, CreatorID, OrgID, FriendlyName, TypeName, SubtypeName, ElementID, ElementVersion,
                       Settings))

struct RenameDeviceParams {
  std::string FriendlyName;
  std::string ID;
  std::string ClusterID;
};
BOOST_DESCRIBE_STRUCT(RenameDeviceParams, (), (FriendlyName, ID, ClusterID))

struct DeleteDeviceParams {
  std::string ID;
  std::string ClusterID;
};
BOOST_DESCRIBE_STRUCT(DeleteDeviceParams, (), (ID, ClusterID))

struct CreateConnectionParams {
  std::string NodeID;
  std::string Ip;
  std::string Name;
  std::int64_t Port = 0;
  std::string PublicKey;
  std::string SwarmID;
  std::string Version;
  bool Local = false;
};
BOOST_DESCRIBE_STRUCT(CreateConnectionParams, (), (NodeID, Ip, Name, Port, PublicKey, SwarmID, Version, Local))

struct UpsertApprovedPeerParams {
  std::string NodeID;
  std::string PublicKey;
  // The last of three caller-supplied values. They keep the order of ApprovedPeer, so its first
  // three fields can be copied across directly.
  std::string Label;
};
BOOST_DESCRIBE_STRUCT(UpsertApprovedPeerParams, (), (NodeID, PublicKey, Label))

struct GetArtifactsForCanvasParams {
  std::string CreatorID;
  std::string CanvasID;
};
BOOST_DESCRIBE_STRUCT(GetArtifactsForCanvasParams, (), (CreatorID, CanvasID))

struct GetArtifactsForElementParams {
  std::string CreatorID;
  std::string ID;  // an element; its parent is the artifacts' element
};
BOOST_DESCRIBE_STRUCT(GetArtifactsForElementParams, (), (CreatorID, ID))

struct UpdateArtifactNameParams {
  std::string Name;
  std::string ID;
  std::string CreatorID;
};
BOOST_DESCRIBE_STRUCT(UpdateArtifactNameParams, (), (Name, ID, CreatorID))

struct DeleteArtifactParams {
  std::string ID;
  std::string CreatorID;
};
BOOST_DESCRIBE_STRUCT(DeleteArtifactParams, (), (ID, CreatorID))

struct GetElementExceptionsForRuntimeDeploymentParams {
  std::string RuntimeDeploymentID;
  // Sits between the deployment and canvas IDs. All three are strings, so the compiler cannot
  // notice a swapped pair.
  std::string CreatorID;
  std::string CanvasID;
};
BOOST_DESCRIBE_STRUCT(GetElementExceptionsForRuntimeDeploymentParams, (), (RuntimeDeploymentID, CreatorID, CanvasID))

struct GetRunHistoryForCanvasParams {
  std::string ID;  // the canvas
  std::string CreatorID;
};
BOOST_DESCRIBE_STRUCT(GetRunHistoryForCanvasParams, (), (ID, CreatorID))

}  // namespace qanto::api::services::db
