// The API document of the typed operations and the routes that serve it.

#include <set>

#include <fmt/format.h>

#include "agent/internal/api/server/webservice/operation.h"
#include "agent/internal/api/server/webservice/yaml.h"
#include "agent/internal/utils/json/text.h"

namespace qanto::api::server::webservice {
namespace {

namespace json = boost::json;

// Collects the component names referenced anywhere in `v`.
void CollectRefs(const json::value& v, std::set<std::string>& out) {
  if (v.is_object()) {
    const auto& o = v.get_object();
    // The walk goes on into the members of a reference too, so names nested beside it are also
    // found.
    if (auto name = SchemaRegistry::RefName(o); !name.empty()) out.emplace(name);
    for (const auto& member : o) CollectRefs(member.value(), out);
  } else if (v.is_array()) {
    for (const auto& item : v.get_array()) CollectRefs(item, out);
  }
}

// The OpenAPI 3.0 form of a schema and of everything under it: "type" lists
// with null become "nullable", and anyOf with a null branch likewise. A
// nullable reference names its type beside "nullable", as 3.0 wants; the
// registry's references are all to records, so that type is "object".
void ToOpenApi30(json::value& v) {
  if (v.is_array()) {
    for (auto& item : v.get_array()) ToOpenApi30(item);
    return;
  }
  if (!v.is_object()) return;
  auto& o = v.get_object();
  // Children are converted first, so the branches copied into allOf below are already in their 3.0
  // form.
  for (auto& member : o) ToOpenApi30(member.value());
  if (auto* type = o.if_contains("type"); type != nullptr && type->is_array()) {
    json::array rest;
    bool nullable = false;
    for (auto& t : type->get_array()) {
      if (t == "null") {
        nullable = true;
      } else {
        rest.push_back(t);
      }
    }
    // For example, ["string", "null"] becomes "string" with nullable true, and ["string"] becomes
    // plain "string". The type is assigned before "nullable" is inserted, because an insertion can
    // move the members and leave the pointer stale.
    if (rest.size() == 1) {
      *type = rest.front();
      if (nullable) o["nullable"] = true;
    }
  }
  if (auto* any_of = o.if_contains("anyOf"); any_of != nullptr && any_of->is_array()) {
    json::array rest;
    bool nullable = false;
    for (auto& branch : any_of->get_array()) {
      // A branch counts as null when it is exactly {"type": "null"}; with any further member, such
      // as a description, it is kept as a real branch.
      if (branch.is_object() && branch.get_object().size() == 1 && branch.get_object().contains("type") &&
          branch.get_object().at("type") == "null") {
        nullable = true;
      } else {
        rest.push_back(branch);
      }
    }
    // For example, anyOf [reference, null] becomes allOf [reference] with type "object" and
    // nullable true. The branch sits in an allOf because 3.0 ignores the siblings of a "$ref", so
    // "nullable" could not stand beside it.
    if (nullable && rest.size() == 1) {
      // The erase destroys the branches that any_of points to; rest holds copies of them.
      o.erase("anyOf");
      bool ref = rest.front().is_object() && !SchemaRegistry::RefName(rest.front().get_object()).empty();
      o["allOf"] = std::move(rest);
      if (ref && !o.contains("type")) o["type"] = "object";
      o["nullable"] = true;
    }
  }
}

// References inside a schema served on its own point to /schemas/Name.json.
void RewriteRefs(json::value& v) {
  if (v.is_array()) {
    for (auto& item : v.get_array()) RewriteRefs(item);
    return;
  }
  if (!v.is_object()) return;
  auto& o = v.get_object();
  // A reference to Pet becomes "/schemas/Pet.json", an address that the /schemas/{schema} route
  // resolves back to Pet.
  if (auto name = SchemaRegistry::RefName(o); !name.empty()) o["$ref"] = fmt::format("/schemas/{}.json", name);
  for (auto& member : o) {
    if (member.key() != "$ref") RewriteRefs(member.value());
  }
}

// This is a fmt format string in which {title} and {version} are filled in, so a literal brace
// added to the CSS or the script must be doubled. The script loads /openapi.json in the browser,
// groups the operations by their first tag ("other" without one) and writes all values through
// textContent, so markup inside a description shows as plain text.
constexpr std::string_view kDocsPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{title}</title>
<style>
body {{ font-family: system-ui, sans-serif; margin: 2rem; color: #222; }}
h1 {{ font-size: 1.5rem; }}
h2 {{ font-size: 1.15rem; margin-top: 2rem; border-bottom: 1px solid #ddd; }}
details {{ margin: .4rem 0; border: 1px solid #e3e3e3; border-radius: 4px; padding: .3rem .6rem; }}
summary {{ cursor: pointer; }}
.method {{ display: inline-block; min-width: 4.5rem; font-weight: bold; font-family: monospace; }}
.path {{ font-family: monospace; }}
pre {{ background: #f6f6f6; padding: .5rem; overflow: auto; font-size: .85rem; }}
.muted {{ color: #666; }}
</style>
</head>
<body>
<h1>{title} <span class="muted">{version}</span></h1>
<p class="muted">The API document: <a href="/openapi.json">openapi.json</a>, <a href="/openapi.yaml">openapi.yaml</a>,
<a href="/openapi-3.0.json">openapi-3.0.json</a>, <a href="/openapi-3.0.yaml">openapi-3.0.yaml</a>.</p>
<div id="operations">Loading...</div>
<script>
(async () => {{
  const root = document.getElementById('operations');
  const doc = await (await fetch('/openapi.json')).json();
  const groups = new Map();
  for (const [path, item] of Object.entries(doc.paths || {{}})) {{
    for (const [method, op] of Object.entries(item)) {{
      const tag = (op.tags && op.tags[0]) || 'other';
      if (!groups.has(tag)) groups.set(tag, []);
      groups.get(tag).push([method, path, op]);
    }}
  }}
  root.textContent = '';
  const text = (tag, content, cls) => {{
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    e.textContent = content;
    return e;
  }};
  for (const [tag, ops] of [...groups.entries()].sort()) {{
    root.appendChild(text('h2', tag));
    for (const [method, path, op] of ops) {{
      const d = document.createElement('details');
      const s = document.createElement('summary');
      s.appendChild(text('span', method.toUpperCase(), 'method'));
      s.appendChild(text('span', path, 'path'));
      if (op.description) s.appendChild(text('span', ' ' + op.description, 'muted'));
      d.appendChild(s);
      if (op.operationId) d.appendChild(text('p', 'Operation ID: ' + op.operationId));
      const show = (label, value) => {{
        d.appendChild(text('p', label));
        d.appendChild(text('pre', JSON.stringify(value, null, 2)));
      }};
      if (op.parameters) show('Parameters', op.parameters);
      if (op.requestBody) show('Request body', op.requestBody);
      show('Responses', op.responses);
      root.appendChild(d);
    }}
  }}
  root.appendChild(text('h2', 'Schemas'));
  for (const [name, schema] of Object.entries((doc.components || {{}}).schemas || {{}})) {{
    const d = document.createElement('details');
    d.appendChild(text('summary', name));
    d.appendChild(text('pre', JSON.stringify(schema, null, 2)));
    root.appendChild(d);
  }}
}})().catch(e => {{ document.getElementById('operations').textContent = 'Cannot load the API document: ' + e; }});
</script>
</body>
</html>
)html";

// Works in one pass over the input, so the "&" of an entity just written is not escaped again:
// "a<b & c" gives "a&lt;b &amp; c". Single quotes pass unchanged, so the result fits element text
// and double-quoted attributes.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// Builds the document anew on each call from docs_, the registry and the security schemes, so it
// shows whatever is registered at that moment.
json::object Api::Document() const {
  json::object doc;
  doc["openapi"] = "3.1.0";
  doc["info"] = {{"title", config_.title}, {"version", config_.version}};
  // The server that serves the document.
  doc["servers"] = json::array{json::object{{"url", "/"}, {"description", "this server"}}};
  json::object paths;
  for (const auto& op : docs_) {
    // The first operation of a path finds a null value here and turns it into an object; later
    // methods of the same path join that object. A repeated path and method replaces the earlier
    // entry.
    auto& item = paths[op.path];
    if (!item.is_object()) item.emplace_object();
    item.get_object()[op.method] = op.operation;
  }
  // Only the components that the listed operations reach.
  std::set<std::string> reached;
  CollectRefs(paths, reached);
  // Follows references from schema to schema. If Pet refers to Owner and Owner back to Pet, the
  // second visit finds Pet in reached already and does not queue it again, so cycles end.
  std::set<std::string> pending = reached;
  while (!pending.empty()) {
    std::string name = *pending.begin();
    pending.erase(pending.begin());
    // A name the registry does not know is passed over and gets no component.
    if (const auto* schema = registry_.Find(name)) {
      std::set<std::string> more;
      CollectRefs(*schema, more);
      for (const auto& m : more) {
        if (reached.insert(m).second) pending.insert(m);
      }
    }
  }
  json::object schemas;
  // Walking the registry instead of the reached set keeps the schemas in the registry's own order.
  for (const auto& member : registry_.components()) {
    if (reached.contains(std::string(member.key()))) schemas[member.key()] = member.value();
  }
  doc["paths"] = std::move(paths);
  json::object components{{"schemas", std::move(schemas)}};
  if (!security_schemes_.empty()) components["securitySchemes"] = security_schemes_;
  doc["components"] = std::move(components);
  return doc;
}

void Api::UseSecurity(json::object schemes, json::array requirement) {
  // Schemes add up over several calls, a later one replacing an earlier one of the same name,
  // while the requirement is replaced whole. AddOperation copies the requirement into each entry,
  // so call this before adding the operations it should cover.
  for (auto& member : schemes) security_schemes_[member.key()] = std::move(member.value());
  security_ = std::move(requirement);
}

json::object Api::Document30() const {
  // Document returns a fresh object, so converting it in place leaves the 3.1 form and the
  // registry untouched.
  json::value doc = Document();
  ToOpenApi30(doc);
  doc.get_object()["openapi"] = "3.0.3";
  return std::move(doc.get_object());
}

// The handlers capture this and build their answer per request, so the Api must outlive their use
// by the router. They go to the router directly, which means they are not wrapped in middleware_
// and do not appear in the document.
void Api::AddDocRoutes() {
  auto json_doc = [](json::object doc) { return Response::Json(200, utils::json::Serialize(doc)); };
  auto yaml_doc = [](json::object doc) {
    return Response::WithBody(200, "application/openapi+yaml", ToYaml(json::value(std::move(doc))));
  };
  router_.Handle("GET", "/openapi.json", [this, json_doc](RequestContext&) { return json_doc(Document()); });
  router_.Handle("GET", "/openapi.yaml", [this, yaml_doc](RequestContext&) { return yaml_doc(Document()); });
  router_.Handle("GET", "/openapi-3.0.json", [this, json_doc](RequestContext&) { return json_doc(Document30()); });
  router_.Handle("GET", "/openapi-3.0.yaml", [this, yaml_doc](RequestContext&) { return yaml_doc(Document30()); });
  router_.Handle("GET", "/docs", [this](RequestContext&) {
    return Response::WithBody(
        200, "text/html; charset=utf-8",
        fmt::format(kDocsPage, fmt::arg("title", HtmlEscape(config_.title)), fmt::arg("version", HtmlEscape(config_.version))));
  });
  router_.Handle("GET", "/schemas/{schema}", [this](RequestContext& ctx) {
    std::string name(ctx.PathParam("schema"));
    // The suffix is optional: "Pet.json" is cut from 8 characters to 3, and "Pet" is looked up as
    // it stands.
    if (name.ends_with(".json")) name.resize(name.size() - 5);
    const json::object* schema = registry_.Find(name);
    if (schema == nullptr) return ProblemResponse(Problem(404, fmt::format("schema {} not found", name)), ctx.request());
    // The rewrite needs its own copy, since the registry's schema must keep the component
    // references that Document follows.
    json::value copy = *schema;
    RewriteRefs(copy);
    return Response::Json(200, utils::json::Serialize(copy));
  });
}

}  // namespace qanto::api::server::webservice
