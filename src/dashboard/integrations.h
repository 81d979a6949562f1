// What the settings and jobs endpoints need of the calendar sync and the
// self-update modules, as replaceable functions. A build that has those
// modules fills them in (integrations.cpp); without one, the endpoints answer
// that the feature is not part of the build. Tests put stand-ins in place.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/yaml.h"

namespace ostrel::dashboard {

struct CalendarHooks {
    std::function<std::vector<std::string>()> connected;  // connection names with a token file
    std::function<std::string(const std::string& account, const std::string& state)> google_auth_url;
    std::function<std::optional<std::string>(const std::string& state)> google_wait_for_code;
    std::function<core::Json(const std::string& code)> google_exchange;  // throws when refused
    std::function<void(const std::string& name, const core::Json& record)> save_token;
    std::function<core::Json()> ms_device_start;  // throws when refused
    std::function<void(const std::string& device_code, const std::string& name)> ms_device_poll;
    std::function<std::filesystem::path(const std::string& name)> token_path;
};

struct UpdateHooks {
    std::function<bool()> is_frozen;
    std::function<std::optional<std::string>()> latest_version;
    std::function<std::vector<long long>(const std::string&)> version_tuple;  // empty: not a version
    std::function<core::Json()> install_update;                               // result record
    std::function<void()> auto_install_if_due;
};

// The hooks in use (the build's own unless replaced).
CalendarHooks calendar_hooks();
UpdateHooks update_hooks();
void set_calendar_hooks(CalendarHooks hooks);
void set_update_hooks(UpdateHooks hooks);

// The executable that jobs and the assistant are started from: the running
// one, unless a tool or test points it elsewhere.
std::filesystem::path program();
void set_program(std::filesystem::path exe);

}  // namespace ostrel::dashboard
