// The consent page of the authorization endpoint: who asks, for which scope, and a
// form that repeats the request with the person's decision.
#include "web/form_guard.hpp"
#include "web/oauth_as/endpoints.hpp"
#include "web/templates.hpp"

namespace quorlan_mcp::web::oauth_as {

void hidden_input(HiddenFields& fields, std::string_view name, const std::optional<std::string>& value) {
  if (value) fields.emplace_back(std::string(name), *value);
}

// The hidden fields carry the request's own values back in request order, with the guard last;
// absent fields are left out rather than sent empty, so the resubmitted request parses the same as
// the original.
http::Response render_consent_page(const db::OAuthClientRow& client, const AuthorizeRequest& request,
                                   const std::string& form_guard) {
  HiddenFields fields;
  hidden_input(fields, "response_type", request.response_type);
  hidden_input(fields, "client_id", request.client_id);
  hidden_input(fields, "redirect_uri", request.redirect_uri);
  hidden_input(fields, "code_challenge", request.code_challenge);
  hidden_input(fields, "code_challenge_method", request.code_challenge_method);
  hidden_input(fields, "state", request.state);
  hidden_input(fields, "scope", request.scope);
  // Each resource value becomes its own same-named input, so a request with two resource values
  // resubmits both.
  for (const auto& resource : request.resource) hidden_input(fields, "resource", resource);
  hidden_input(fields, kFormGuardField, form_guard);

  json::Value hidden = json::Value::array();
  for (auto& [name, value] : fields) hidden.push_back({{"name", std::move(name)}, {"value", std::move(value)}});
  json::Value data = json::Value::object();
  data["client_name"] = client.client_name.value_or("An application");
  // Both defaults are display text only: the hidden scope field stays absent, so a code issued
  // from this form stores no scope.
  data["scope"] = request.scope.value_or("offline_access");
  data["hidden"] = std::move(hidden);
  return render_html(Page{"consent.html", "Authorize", std::move(data)}, 200);
}

}  // namespace quorlan_mcp::web::oauth_as
