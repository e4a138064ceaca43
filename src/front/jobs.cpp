#include "front/commands.h"

namespace upfw::front {

int check_command(const std::string &image, bool json) {
    (void)image;
    (void)json;
    return 1;
}

int install_command(const std::string &image, bool json) {
    (void)image;
    (void)json;
    return 1;
}

}  // namespace upfw::front
