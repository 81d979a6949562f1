// ostrel-notify --whoami | --test: checks the notifier's Telegram wiring from
// the source tree (the dashboard offers the same two functions).
#include <iostream>
#include <string>

#include "core/config.h"
#include "telegram/notify/notify.h"

namespace {
constexpr const char* kUsage = "usage: ostrel-notify --whoami | --test";
}

int main(int argc, char** argv) {
    using namespace ostrel;
    std::string option = argc == 2 ? argv[1] : "";
    if (option != "--whoami" && option != "--test") {
        std::cout << kUsage << std::endl;
        return 1;
    }
    try {
        core::bootstrap();
        if (option == "--whoami") {
            notify::whoami();
            return 0;
        }
        bool sent = notify::send(std::string(notify::kTestMessage), true);
        std::cout << (sent ? "sent" : "FAILED") << std::endl;
        return sent ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
}
