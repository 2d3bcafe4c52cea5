// The admin routes: each form is read before the handler (and its guard) runs.
#include "web/admin/pages.hpp"

namespace quorlan_mcp::web::admin {

namespace {

// Wraps a handler that takes a parsed form. The form is extracted first, and its rejection is
// returned without calling the handler, so the admin guard only ever sees forms that parsed.
template <class Form>
http::Handler form_route(std::shared_ptr<const AppState> state,
                         http::Response (*handler)(const AppState&, const http::Request&, const Form&)) {
  // The lambda holds its own shared pointer to the state, which keeps the state alive for as long
  // as the router keeps the handler.
  return [state = std::move(state), handler](const http::Request& request) {
    auto form = http::extract_form<Form>(request);
    if (!form) return std::move(form.error());
    return handler(*state, request, *form);
  };
}

}  // namespace

void add_routes(http::Router& router, std::shared_ptr<const AppState> state) {
  // The dashboard has no form, so the route calls it directly.
  router.get("/admin", [state](const http::Request& request) { return admin_dashboard(*state, request); });
  // The allowlist routes call extract_allowlist_form instead of form_route, but the order is the
  // same: extract the form, then run the action with its guard.
  router.post("/admin/allowlist/add", [state](const http::Request& request) {
    auto form = extract_allowlist_form(request);
    if (!form) return std::move(form.error());
    return admin_allowlist_add(*state, request, *form);
  });
  router.post("/admin/allowlist/remove", [state](const http::Request& request) {
    auto form = extract_allowlist_form(request);
    if (!form) return std::move(form.error());
    return admin_allowlist_remove(*state, request, *form);
  });
  // A user_id that fails to parse is rejected during extraction, before the admin guard runs.
  router.post("/admin/users/disable", form_route<DisableUserForm>(state, &admin_disable_user));
  router.post("/admin/settings", form_route<SettingForm>(state, &admin_set_setting));
}

}  // namespace quorlan_mcp::web::admin
