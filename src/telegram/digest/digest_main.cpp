// ostrel-digest [--dry-run]: the digest job from the command line.
#include <iostream>

#include "core/config.h"
#include "telegram/digest/digest.h"

int main(int argc, char** argv) {
    try {
        ostrel::core::bootstrap();
        return ostrel::digest::main(std::vector<std::string>(argv, argv + argc));
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
}
