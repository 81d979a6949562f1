/*
 * Keeps the process-wide calendar hooks, update hooks and an optional executable override, all
 * behind one mutex. The built-in hook sets are made on first use from the calendar sync and
 * updater modules when the build defines their macros; otherwise every member stays an empty
 * std::function, which callers test before calling. The getters return copies taken under the
 * lock, so a request keeps a stable set even if a setter swaps in a new one meanwhile. The setters
 * replace a whole set at once, and program() falls back to the running executable while no
 * override is set.
 */
#include "dashboard/integrations.h"

#include <mutex>

#include "platform/process.h"
#ifdef OSTREL_HAVE_CALENDAR
#include "calendar/calsync.h"
#endif
#ifdef OSTREL_HAVE_UPDATE
#include "update/updater.h"
#endif

namespace ostrel::dashboard {
namespace {

// The single lock for both hook sets and the executable override; the accessors below are only
// reached while it is held.
std::mutex g_mutex;

CalendarHooks built_in_calendar() {
    CalendarHooks h;
#ifdef OSTREL_HAVE_CALENDAR
    h.connected = [] { return calsync::connected(); };
    h.google_auth_url = [](const std::string& account, const std::string& state) {
        return calsync::google_auth_url(account, state);
    };
    h.google_wait_for_code = [](const std::string& state) { return calsync::google_wait_for_code(state); };
    h.google_exchange = [](const std::string& code) { return calsync::google_exchange(code); };
    h.save_token = [](const std::string& name, const core::Json& record) { calsync::save_token(name, record); };
    h.ms_device_start = [] { return calsync::ms_device_start(); };
    h.ms_device_poll = [](const std::string& device_code, const std::string& name) {
        calsync::ms_device_poll(device_code, name);
    };
    h.token_path = [](const std::string& name) { return calsync::_token_path(name); };
#endif
    return h;
}

UpdateHooks built_in_update() {
    UpdateHooks h;
#ifdef OSTREL_HAVE_UPDATE
    h.is_frozen = [] { return updater::is_frozen(); };
    h.latest_version = [] { return updater::latest_version(); };
    h.version_tuple = [](const std::string& text) { return updater::version_tuple(text); };
    // Turns the updater's result into the JSON record callers expect: "restarting" only on
    // success, "error" only on failure.
    h.install_update = [] {
        const auto r = updater::install_update();
        core::Json out = {{"ok", r.ok}};
        if (r.ok) out["restarting"] = r.restarting;
        else out["error"] = r.error;
        return out;
    };
    h.auto_install_if_due = [] { updater::auto_install_if_due(); };
#endif
    return h;
}

// Function-local statics, so each built-in set is made the first time it is asked for.
CalendarHooks& calendar() {
    static CalendarHooks hooks = built_in_calendar();
    return hooks;
}
UpdateHooks& update() {
    static UpdateHooks hooks = built_in_update();
    return hooks;
}
std::filesystem::path& program_override() {
    static std::filesystem::path exe;
    return exe;
}

}  // namespace

CalendarHooks calendar_hooks() {
    std::lock_guard lock(g_mutex);
    return calendar();
}
UpdateHooks update_hooks() {
    std::lock_guard lock(g_mutex);
    return update();
}
void set_calendar_hooks(CalendarHooks hooks) {
    std::lock_guard lock(g_mutex);
    calendar() = std::move(hooks);
}
void set_update_hooks(UpdateHooks hooks) {
    std::lock_guard lock(g_mutex);
    update() = std::move(hooks);
}

std::filesystem::path program() {
    std::lock_guard lock(g_mutex);
    // An empty override means none, so set_program({}) goes back to the running executable.
    return program_override().empty() ? platform::self_exe() : program_override();
}
void set_program(std::filesystem::path exe) {
    std::lock_guard lock(g_mutex);
    program_override() = std::move(exe);
}

}  // namespace ostrel::dashboard
