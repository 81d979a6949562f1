// Shared parts of every endpoint: answers, the query function, the route table
// and its OpenAPI description.
#include <sqlite3.h>

#include "core/store.h"
#include "dashboard/api.h"
#include "dashboard/validate.h"

namespace ostrel::dashboard {

// Dumps compactly (indent -1) without escaping non-ASCII, and replaces invalid UTF-8 instead of
// throwing, so a bad byte from the store never turns a reply into an exception. No extra headers
// are set.
Reply json_reply(const Json& value, int status) {
    return Reply{status, "application/json", value.dump(-1, ' ', false, Json::error_handler_t::replace), {}};
}

// "ok" goes in first and the fields are copied over it, so ok({{"count", 3}}) gives {"ok": true,
// "count": 3}, while a field named "ok" would replace the flag.
Json ok(Json fields) {
    Json out = {{"ok", true}};
    for (auto& [k, v] : fields.items()) out[k] = v;
    return out;
}

Json fail(const std::string& error) { return Json{{"ok", false}, {"error", error}}; }

namespace {

// Booleans are stored as 1 or 0, and arrays or objects as their JSON text, so every JSON kind maps
// onto one SQLite storage class.
void bind_json(sql::Stmt& st, int idx, const Json& v) {
    if (v.is_null())
        st.bind(idx, sql::null);
    else if (v.is_boolean())
        st.bind(idx, v.get<bool>() ? 1 : 0);
    else if (v.is_number_integer() || v.is_number_unsigned())
        st.bind(idx, v.get<long long>());
    else if (v.is_number_float())
        st.bind(idx, v.get<double>());
    else if (v.is_string())
        st.bind(idx, v.get<std::string>());
    else
        st.bind(idx, v.dump());
}

}  // namespace

// Keys are the result's column names, so when two columns share a name the later one replaces the
// earlier. Blobs and text both go through the default text branch.
Json row_object(const sql::Stmt& st) {
    Json row = Json::object();
    for (int col = 0; col < st.column_count(); ++col) {
        const std::string name = st.column_name(col);
        switch (st.column_type(col)) {
            case SQLITE_NULL: row[name] = nullptr; break;
            case SQLITE_INTEGER: row[name] = st.integer(col); break;
            case SQLITE_FLOAT: row[name] = st.real(col); break;
            default: row[name] = st.text(col); break;
        }
    }
    return row;
}

Json rows(sql::Db& conn, const std::string& sql, const std::vector<Json>& args) {
    auto st = conn.prepare(sql);
    // Placeholders are 1-based, so args[0] binds ?1 and args[1] binds ?2.
    for (std::size_t i = 0; i < args.size(); ++i) bind_json(st, static_cast<int>(i + 1), args[i]);
    Json out = Json::array();
    while (st.step()) out.push_back(row_object(st));
    return out;
}

Json q(const std::string& sql, const std::vector<Json>& args) {
    // Each call opens its own connection, so statements issued through separate q calls do not
    // share a connection.
    auto conn = core::db();  // closed when it goes out of scope, also when the query throws
    return rows(conn, sql, args);
}

const std::vector<Route>& routes() {
    // Built once, on the first call, by thread-safe static initialisation. The order of the add_*
    // calls is the order of the table and of the generated description.
    static const std::vector<Route> table = [] {
        std::vector<Route> r;
        add_overview_routes(r);
        add_message_routes(r);
        add_sending_routes(r);
        add_sender_routes(r);
        add_account_routes(r);
        add_settings_routes(r);
        add_job_routes(r);
        add_privacy_routes(r);
        r.push_back({"GET", "/api/openapi.json", "This description of the API", {}, {}, BodyKind::none, {}, {},
                     [](Request&) { return json_reply(openapi()); }});
        return r;
    }();
    return table;
}

Json openapi() {
    Json paths = Json::object();
    Json schemas = Json::object();
    for (const Route& r : routes()) {
        // Every operation documents a 200 answer. Path parameters are always required, and
        // defaults appear only on optional fields.
        Json op = {{"summary", r.summary}, {"responses", {{"200", {{"description", "OK"}}}}}};
        Json params = Json::array();
        for (const Field& f : r.path_params)
            params.push_back({{"name", f.name}, {"in", "path"}, {"required", true}, {"schema", openapi_type(f.type)}});
        for (const Field& f : r.query) {
            Json schema = openapi_type(f.type);
            if (!f.required) schema["default"] = f.default_value;
            params.push_back({{"name", f.name}, {"in", "query"}, {"required", f.required}, {"schema", schema}});
        }
        if (!params.empty()) op["parameters"] = params;
        if (r.body_kind != BodyKind::none) {
            Json props = Json::object();
            Json required = Json::array();
            for (const Field& f : r.body) {
                Json schema = openapi_type(f.type);
                if (!f.required) schema["default"] = f.default_value;
                if (!f.description.empty()) schema["description"] = f.description;
                props[f.name] = schema;
                if (f.required) required.push_back(f.name);
            }
            // Form bodies declare their file parts as an extra "files" property, matching the
            // MAX_ATTACH limit.
            if (r.body_kind == BodyKind::form)
                props["files"] = {{"type", "array"}, {"items", {{"type", "string"}, {"format", "binary"}}},
                                  {"description", "attachments, at most 20 MiB in total (413 above)"}};
            Json model = {{"type", "object"}, {"properties", props}};
            if (!required.empty()) model["required"] = required;
            // Schemas are keyed by body_model, so two routes naming the same model share one
            // entry, and the later route's fields win.
            schemas[r.body_model] = model;
            const char* media = r.body_kind == BodyKind::form ? "multipart/form-data" : "application/json";
            op["requestBody"] = {{"required", true},
                                 {"content", {{media, {{"schema", {{"$ref", "#/components/schemas/" + r.body_model}}}}}}}};
            op["responses"]["422"] = {{"description", "Validation Error"}};
        }
        std::string method = r.method;
        // OpenAPI keys operations by lower-case method, e.g. "POST" becomes "post". Routes that
        // share a path collect under one path object.
        for (auto& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        paths[r.path][method] = op;
    }
    return Json{{"openapi", "3.0.3"},
                {"info", {{"title", "Ostrel"}, {"version", core::VERSION}}},
                {"paths", paths},
                {"components", {{"schemas", schemas}}}};
}

}  // namespace ostrel::dashboard
