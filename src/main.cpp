// ostrel: one executable, every mode. See launcher/launcher.h.
#include <string>
#include <vector>

#include "launcher/launcher.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return ostrel::launcher::main(args);
}
