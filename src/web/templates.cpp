/*
 * Renders HTML pages from templates compiled into the binary. render_page turns the page's JSON
 * data into mustache data, renders the named template with it, then renders the layout template
 * with the title and that output as its content. render_html wraps the result in a response with
 * anti-framing headers, or logs and answers 500 on failure, and html_page builds the status
 * message page on top of it. Each mustache render uses html_escape as its escape function.
 */
#include "web/templates.hpp"

#include <kainjow/mustache.hpp>

#include "common/log.hpp"
#include "web/templates_embedded.hpp"

namespace quorlan_mcp::web {
namespace {

namespace mustache = kainjow::mustache;

constexpr std::string_view kLayout = "layout.html";
constexpr std::string_view kMessagePage = "message.html";

// A linear scan for an exact file-name match; an unknown name is an error, not an empty template.
common::Result<std::string> load_template(std::string_view name) {
  for (const auto& page : embedded_templates())
    if (page.file_name == name) return std::string(page.text);
  return common::fail("template not found: " + std::string(name));
}

// Recursive, so nested objects and lists keep their shape for sections.
mustache::data to_data(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::object: {
      mustache::data out(mustache::data::type::object);
      for (const auto& [key, member] : value.items()) out.set(key, to_data(member));
      return out;
    }
    case json::Value::value_t::array: {
      mustache::data out(mustache::data::type::list);
      for (const auto& element : value) out.push_back(to_data(element));
      return out;
    }
    case json::Value::value_t::string:
      return mustache::data(value.get<std::string>());
    case json::Value::value_t::boolean:
      return mustache::data(value.get<bool>());
    // Null becomes false so a {{#name}} section over a null value renders nothing.
    case json::Value::value_t::null:
    case json::Value::value_t::discarded:
      return mustache::data(false);
    // Numbers end here and become their JSON text, e.g. 42 gives "42" and 1.5 gives "1.5".
    default:
      return mustache::data(value.dump());
  }
}

common::Result<std::string> render_template(std::string_view name, const mustache::data& data) {
  auto text = load_template(name);
  if (!text) return text;
  mustache::mustache tmpl(*text);
  // Catches syntax errors found while parsing the template text.
  if (!tmpl.is_valid()) return common::fail(tmpl.error_message());
  // Set before rendering, so every {{name}} value goes through html_escape rather than the
  // library's own escaping.
  tmpl.set_custom_escape([](const std::string& s) { return html_escape(s); });
  std::string out = tmpl.render(data);
  // Checked again because an error recorded during rendering must fail the call instead of
  // returning its output.
  if (!tmpl.is_valid()) return common::fail(tmpl.error_message());
  return out;
}

}  // namespace

// Works byte by byte, so UTF-8 sequences pass through untouched; "a<'b'>" becomes
// "a&lt;&#x27;b&#x27;&gt;".
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

common::Result<std::string> render_page(const Page& page) {
  // The page template renders first; if it fails, the layout is never rendered.
  auto content = render_template(page.template_name, to_data(page.data));
  if (!content) return content;
  mustache::data layout;
  layout.set("title", page.title);
  layout.set("content", *content);
  return render_template(kLayout, layout);
}

http::Response render_html(const Page& page, int status) {
  auto document = render_page(page);
  if (!document) {
    QN_ERROR("quorlan_mcp::web::templates", "template render failed", {"error", document.error().message()});
    return http::Response::text(500, "Internal Server Error");
  }
  auto response = http::Response::html(status, std::move(*document));
  // No other site may frame a page and overlay its buttons.
  response.headers.set("X-Frame-Options", "DENY");
  response.headers.set("Content-Security-Policy", "frame-ancestors 'none'");
  return response;
}

http::Response html_page(int status, std::string_view message) {
  // For 404 the text "404" serves both as the page title and as the template's status value.
  const std::string code = std::to_string(status);
  json::Value data = json::Value::object();
  data["status"] = code;
  data["message"] = std::string(message);
  return render_html(Page{std::string(kMessagePage), code, std::move(data)}, status);
}

}  // namespace quorlan_mcp::web
