#pragma once
// The tracker's REST API as typed operations on a Client, one header per area. They
// are free functions taking the Client as their first argument
// (`list_projects(client)`), so the HTTP layer stays free of the model; each returns
// its result or an ApiError and logs nothing. This header brings in every area.
#include "quorlan-client/api_agile.hpp"
#include "quorlan-client/api_articles.hpp"
#include "quorlan-client/api_attachments.hpp"
#include "quorlan-client/api_bundle.hpp"
#include "quorlan-client/api_comments.hpp"
#include "quorlan-client/api_issues.hpp"
#include "quorlan-client/api_link_types.hpp"
#include "quorlan-client/api_projects.hpp"
#include "quorlan-client/api_users.hpp"
#include "quorlan-client/api_work_items.hpp"
