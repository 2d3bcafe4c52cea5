/*
 * Builds the pieces that generate_input_schema assembles, in this order: new_root starts an object
 * schema, add_field adds one property per member and lists each non-optional key under "required",
 * and finish stamps the title and the draft 2020-12 meta-schema.
 */
#include "server/input_schema.hpp"

namespace quorlan_mcp::server::schema_detail {

namespace {

constexpr std::string_view kMetaSchema = "https://json-schema.org/draft/2020-12/schema";

json::Value field_schema(FieldKind kind) {
  json::Value schema = json::Value::object();
  switch (kind) {
    case FieldKind::Text:
      schema["type"] = "string";
      break;
    case FieldKind::OptionalText:
      schema["type"] = json::Value::array({"string", "null"});
      break;
    case FieldKind::U32:
    case FieldKind::OptionalU32:
      // U32 and OptionalU32 share the uint32 format and the minimum of 0; only the type differs,
      // with the optional kind also allowing null.
      schema["type"] =
          kind == FieldKind::U32 ? json::Value("integer") : json::Value::array({"integer", "null"});
      schema["format"] = "uint32";
      schema["minimum"] = 0;
      break;
  }
  return schema;
}

}  // namespace

json::Value new_root() {
  json::Value root = json::Value::object();
  root["type"] = "object";
  return root;
}

void add_field(json::Value& root, std::string_view key, FieldKind kind, std::string_view description) {
  json::Value schema = field_schema(kind);
  schema["description"] = description;
  if (is_optional(kind)) schema["default"] = nullptr;
  root["properties"][std::string(key)] = std::move(schema);
  if (!is_optional(kind)) root["required"].push_back(key);
}

void finish(json::Value& root, std::string_view title) {
  root["title"] = title;
  root["$schema"] = kMetaSchema;
}

}  // namespace quorlan_mcp::server::schema_detail
