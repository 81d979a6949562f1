// ostrel-update-driver <port>: runs `ostrel --serve` in this process and, once
// the dashboard answers on 127.0.0.1:<port>, installs the update as the
// dashboard's install request would, printing "install: ok" or
// "install: error <text>". Copied into an install folder as `ostrel`, it is
// the running install that the update replaces.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/launcher.h"
#include "update/updater.h"

namespace {

bool answers(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const int port = std::stoi(argv[1]);
    std::thread([port] {
        for (int i = 0; i < 3000 && !answers(port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        auto r = ostrel::updater::install_update();
        std::cout << (r.ok ? "install: ok" : "install: error " + r.error) << std::endl;
    }).detach();
    return ostrel::launcher::main({argv[0], "--serve"});
}
