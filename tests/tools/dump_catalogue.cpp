// Writes the catalogue sync payload of a catalogue described in JSON, for
// the element registry fake:
//
//   dump_catalogue CATALOGUE.json PAYLOAD
//
// The catalogue file is the fake's own (tests/fakes/element_registry.py):
// {"elements": [element], "versions": {element ID: [version]},
//  "variants": [variant]}, each record in the agent's JSON form; variants go
// under their own "elementId" and "version". The payload is written with the
// encoder that the agent's DumpCache uses.

#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "agent/internal/api/model/element.h"
#include "agent/internal/api/services/element/sync_payload.h"
#include "agent/internal/utils/json/json.h"

namespace {

struct Catalogue {
  std::vector<qanto::api::model::Element> elements;
  std::map<std::string, std::vector<qanto::api::model::ElementVersion>> versions;
  std::vector<qanto::api::model::ElementVariant> variants;
};
QANTO_JSON_RECORD(Catalogue, (), (elements, "elements"), (versions, "versions"), (variants, "variants"))

}  // namespace

int main(int argc, char** argv) {
  namespace element = qanto::api::services::element;
  if (argc != 3) {
    std::cerr << "usage: dump_catalogue CATALOGUE.json PAYLOAD\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto catalogue = qanto::utils::json::Decode<Catalogue>(text);
  if (!in || !catalogue) {
    std::cerr << "cannot read " << argv[1] << ": " << (catalogue ? "" : catalogue.error().message()) << "\n";
    return 1;
  }
  element::SyncResponse response;
  for (const auto& e : catalogue->elements) response.ElementCache[e.id] = e;
  for (const auto& [id, versions] : catalogue->versions) {
    for (const auto& v : versions) response.VersionCache[id][v.version] = v;
  }
  for (const auto& v : catalogue->variants) response.VariantCache[{v.element_id, v.version}][v.id] = v;
  auto payload = element::EncodeSyncResponse(response);
  if (!payload) {
    std::cerr << payload.error().message() << "\n";
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary);
  out << *payload;
  return out ? 0 : 1;
}
