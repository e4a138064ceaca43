// The update inside the library, for the front ends that open the image themselves.
#pragma once

namespace upfw::update {

// UPFW_run_update of the image open as image (image_path as messages name it): every read of
// the image, from its header to the last write, goes to that descriptor. The result code of
// UPFW_run_update.
int run_update(int image, const char *image_path);

}  // namespace upfw::update
