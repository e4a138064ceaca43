#include "front/commands.h"

namespace upfw::front {

int status_command(bool json) {
    (void)json;
    return 1;
}

}  // namespace upfw::front
