#pragma once
// HTML pages: a page template (src/web/templates/<name>) rendered inside the shared
// layout (doctype, head with title "{title} - quorlan-mcp" and the style, one main).
// Every value put into a page is HTML-escaped: & < > " ' become &amp; &lt; &gt;
// &quot; &#x27;; the templates' own text is written unchanged. Templates are
// mustache: {{name}} for an escaped value, {{#list}}...{{/list}} for sections.
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json/value.hpp"
#include "web/http/response.hpp"

namespace quorlan_mcp::web {

struct Page {
  std::string template_name;  // a file under templates/, e.g. "consent.html"
  std::string title;          // the page's own title
  json::Value data;           // the values the template reads (objects, lists, texts, booleans)
};

// The whole document of a page.
common::Result<std::string> render_page(const Page& page);

// The page with that status and "text/html; charset=utf-8". A render failure logs
// ERROR "template render failed" (target quorlan_mcp::web::templates, field
// `error`) and answers 500 text/plain "Internal Server Error".
http::Response render_html(const Page& page, int status);

// The message page: title and heading the bare status number, then a card with the
// message; rendered through render_html with that status.
http::Response html_page(int status, std::string_view message);

// The escaping of page values.
std::string html_escape(std::string_view text);

}  // namespace quorlan_mcp::web
