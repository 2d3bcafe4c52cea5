/*
 * Turns a database URL into the options for opening one connection. It strips an optional scheme,
 * percent-decodes the path, and reads the query's form pairs into local flags, failing on any
 * unknown name or value. It then chooses how the file is named: an empty name for in-memory
 * databases, a "file:" URI carrying immutable=1 for immutable files, and the plain path otherwise.
 */
#include "db/sqlite_url.hpp"

#include <string>

#include "common/percent.hpp"

namespace quorlan_mcp::db {
namespace {

// Escapes the characters that would end the path part of a "file:" URI.
std::string uri_path(std::string_view path) {
  // Only these three are escaped: "%" so an escape's marker is not misread, and "?" and "#"
  // because they would start a query or fragment. For example, "a?b.db" becomes "a%3Fb.db".
  std::string out;
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#')
      percent::append_escape(out, static_cast<unsigned char>(c));
    else
      out.push_back(c);
  }
  return out;
}

common::Status unknown_value(std::string_view name, std::string_view value) {
  return common::fail("unknown value `" + std::string(value) + "` for `" + std::string(name) +
                      "` while parsing connection URL");
}

}  // namespace

common::Result<sql::OpenSpec> parse_sqlite_url(std::string_view url) {
  std::string_view rest = url;
  if (rest.starts_with("sqlite://")) rest.remove_prefix(9);
  else if (rest.starts_with("sqlite:")) rest.remove_prefix(7);

  const auto question = rest.find('?');
  // Only the part before the first "?" is the path, so a literal "?" in a file name must be
  // written as %3F.
  const std::string path = percent::decode(rest.substr(0, question));
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);

  bool read_only = false;
  bool in_memory = path == ":memory:";
  bool immutable = false;
  int cache_flag = 0;
  std::optional<std::string> vfs;

  // Pairs are applied in order, so a later value wins: "mode=ro&mode=rw" ends read-write.
  // mode=memory leaves read_only as it was.
  for (const auto& [name, value] : percent::form_pairs(query)) {
    if (name == "mode") {
      if (value == "ro") read_only = true;
      else if (value == "rw" || value == "rwc") read_only = false;
      else if (value == "memory") in_memory = true;
      else return std::unexpected(unknown_value(name, value).error());
    } else if (name == "cache") {
      if (value == "private") cache_flag = SQLITE_OPEN_PRIVATECACHE;
      else if (value == "shared") cache_flag = SQLITE_OPEN_SHAREDCACHE;
      else return std::unexpected(unknown_value(name, value).error());
    } else if (name == "immutable") {
      if (value == "true" || value == "1") immutable = true;
      else if (value == "false" || value == "0") immutable = false;
      else return std::unexpected(unknown_value(name, value).error());
    } else if (name == "vfs") {
      // The VFS name is passed on unchecked.
      vfs = value;
    } else {
      return common::fail("unknown query parameter `" + name + "` while parsing connection URL");
    }
  }

  sql::OpenSpec spec;
  spec.vfs = std::move(vfs);
  spec.in_memory = in_memory;
  // immutable is dropped for in-memory databases.
  spec.immutable = immutable && !in_memory;
  // Read-only omits SQLITE_OPEN_CREATE, so a missing file fails to open rather than being created.
  spec.flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
               cache_flag;
  if (in_memory) {
    // The pool gives the database a unique shared-cache name so that all of its
    // connections see the same data.
    spec.filename.clear();
    spec.uri = true;
  } else if (immutable) {
    // The decoded path is escaped again: "/d/a?b.db" becomes "file:/d/a%3Fb.db?immutable=1".
    spec.filename = "file:" + uri_path(path) + "?immutable=1";
    spec.uri = true;
  } else {
    spec.filename = path;
  }
  return spec;
}

}  // namespace quorlan_mcp::db
