// The dashboard's JSON API as one table: each route names its method, path,
// parameters and body model. The same table validates every request (422 with
// a list of faults, the handler never running), bounds uploads (413) and
// produces the API reference served at /api/openapi.json, so the interface,
// the reference and the code cannot drift apart.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/sqlite.h"
#include "core/yaml.h"

namespace ostrel::dashboard {

using core::Json;

// The largest total size of the files of one send (20 MiB, not 20 MB).
inline constexpr std::size_t MAX_ATTACH = 20971520;
// A JSON request body larger than this is refused with 413 before it is read whole.
inline constexpr std::size_t MAX_JSON_BODY = 8 * 1024 * 1024;

enum class FieldType { text, integer, real, boolean, text_or_null, list, mapping };

struct Field {
    std::string name;
    FieldType type = FieldType::text;
    bool required = false;
    Json default_value = nullptr;  // used when not required and absent
    std::string description{};
};

enum class BodyKind { none, json, form };

struct Upload {
    std::string filename;
    std::string bytes;
};

// A request after validation: every declared parameter and body field is
// present with its declared type (defaults filled in).
struct Request {
    Json path = Json::object();
    Json query = Json::object();
    Json body = Json::object();
    std::vector<Upload> files{};  // form bodies: the file parts, in order, empty ones dropped

    long long path_int(const std::string& name) const { return path.at(name).get<long long>(); }
    std::string text(const std::string& name) const;  // body field, then query parameter
    bool flag(const std::string& name) const;         // boolean query parameter or body field
};

struct Reply {
    int status = 200;
    std::string content_type = "application/json";
    std::string body{};
    std::vector<std::pair<std::string, std::string>> headers{};
};

using Handler = std::function<Reply(Request&)>;

struct Route {
    std::string method;  // GET, POST, PUT, PATCH or DELETE
    std::string path;    // "/api/messages/{msg_id}/body"
    std::string summary;
    std::vector<Field> path_params{};
    std::vector<Field> query{};
    BodyKind body_kind = BodyKind::none;
    std::string body_model{};  // name of the body model ("SnoozeIn"), or of the form
    std::vector<Field> body{};
    Handler handler{};
};

// Answers.
Reply json_reply(const Json& value, int status = 200);
Json ok(Json fields = Json::object());   // {"ok": true, ...fields}
Json fail(const std::string& error);     // {"ok": false, "error": error}

// The shared query of every endpoint: opens a store connection, runs the one
// statement with its arguments, returns every row as {column: value}, closes
// the connection on every path.
Json q(const std::string& sql, const std::vector<Json>& args = {});
// The same on an open connection (handlers that run several statements).
Json rows(sql::Db& conn, const std::string& sql, const std::vector<Json>& args = {});
// One result row as {column: value}.
Json row_object(const sql::Stmt& st);

// Each group of endpoints adds its routes here.
void add_overview_routes(std::vector<Route>& routes);
void add_message_routes(std::vector<Route>& routes);
void add_sending_routes(std::vector<Route>& routes);
void add_sender_routes(std::vector<Route>& routes);
void add_account_routes(std::vector<Route>& routes);
void add_settings_routes(std::vector<Route>& routes);
void add_job_routes(std::vector<Route>& routes);
void add_privacy_routes(std::vector<Route>& routes);

// Every route of the API, in registration order.
const std::vector<Route>& routes();

// The OpenAPI 3 description of routes().
Json openapi();

}  // namespace ostrel::dashboard
