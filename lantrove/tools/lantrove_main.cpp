// lantrove: the OAuth 2.0 proxy as a program of its own (Ostrel runs the same
// application as `ostrel --msproxy`). Without --config-file it reads
// lantrove.config beside this program.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "lantrove/app.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::optional<std::filesystem::path> folder;
    if (!ec) folder = self.parent_path();
    const int status = lantrove::App::main(std::move(args), folder);
    // Client connection and redirect receiver threads end with the process.
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}
