// The update inside the library, for the front ends that open the image themselves.
#pragma once

#include "upfw/image.h"

namespace upfw::update {

// UPFW_run_update of the image open as image (image_path as messages name it): every read of
// the image, from its header to the last write, goes to that descriptor. header, when given,
// is its header as read before (the one the compatibility check judged): the update goes by
// it, and components that no longer match it are refused. The result code of UPFW_run_update.
int run_update(int image, const char *image_path, const upfw_header *header = nullptr);

}  // namespace upfw::update
