/*
 * Converts node forms and node data between JSON and their records. NodeData is read through the
 * private NodeDataInput, which also knows the older key, and then filled member by member.
 * UnmarshalJSON parses its text and hands the value to the same JsonDecode, so both ways in follow
 * one set of rules.
 */
#include "agent/internal/api/model/flow.h"

namespace qanto::api::model {
namespace json = utils::json;
namespace {

struct FormType {
  std::string type;
};
QANTO_JSON_RECORD(FormType, (), (type, "type"))

// The keys that NodeData accepts on reading, the older "nodeId" among them.
struct NodeDataInput {
  std::string element_id;
  std::string version;
  std::string node_id;
  NodeForm form;
  std::string frame_method;
  std::optional<Distribution> distribution;
};
QANTO_JSON_RECORD(NodeDataInput, (),
                  (element_id, "elementId"),
                  (version, "version"),
                  (node_id, "nodeId"),
                  (form, "form"),
                  (frame_method, "frameMethod"),
                  (distribution, "distribution"))

Error NoFormValue() { return Error::New("node form holds no JSON value", ErrorCode::kInvalid); }

}  // namespace

Result<std::string> NodeForm::MarshalJSON() const {
  // Unset is not JSON null: a held null passes this check and gives the text null.
  if (!value_) return NoFormValue();
  return json::Serialize(*value_);
}

Result<std::string> NodeForm::GetElementType() const {
  if (!value_) return Error::New("unexpected end of JSON input", ErrorCode::kInvalid);
  auto form = json::FromValue<FormType>(*value_);
  if (!form) return form.error();
  return form->type;
}

Result<void> JsonEncode(const NodeForm& form, boost::json::value& out) {
  if (!form.value()) return NoFormValue();
  out = *form.value();
  return Ok();
}

Result<void> JsonDecode(const boost::json::value& in, NodeForm& form) {
  // Even a null is stored, so HasValue is true after this.
  form = NodeForm(in);
  return Ok();
}

Distribution NewSingleNodeDistribution(const std::string& node_id) {
  return Distribution{
      .min_instances = 1,
      .max_instances = 1,
      .manager_node_id = node_id,
      .placements = std::vector<Placement>{{node_id}},
  };
}

Result<void> JsonDecode(const boost::json::value& in, NodeData& data) {
  // Decoding into a separate record first means that a failure returns before data is touched.
  auto input = json::FromValue<NodeDataInput>(in);
  if (!input) return input.error();
  data.element_id = std::move(input->element_id);
  data.version = std::move(input->version);
  data.form = std::move(input->form);
  // The match is exact, so an empty text or "Lossless" with a capital becomes lossy.
  data.frame_method =
      std::string(input->frame_method == FrameMethodTypeLossless ? FrameMethodTypeLossless : FrameMethodTypeLossy);
  // A given distribution wins, and nodeId is then ignored.
  if (input->distribution) {
    data.distribution = std::move(input->distribution);
  } else {
    // With nodeId n1 this gives one placement on n1 and an empty manager, where
    // NewSingleNodeDistribution would name n1 as manager too.
    data.distribution = Distribution{
        .min_instances = 1,
        .max_instances = 1,
        .manager_node_id = "",
        .placements = std::vector<Placement>{{input->node_id}},
    };
  }
  return Ok();
}

Result<void> NodeData::UnmarshalJSON(std::string_view text) {
  auto value = json::Parse(text);
  if (!value) return value.error();
  return JsonDecode(*value, *this);
}

Result<std::string> FlowWithElements::JSON() const { return json::Encode(*this); }

}  // namespace qanto::api::model
