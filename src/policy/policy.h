// Compatibility policy inside the library: the hardware probes.
#pragma once

#include <cstdint>
#include <string>

#include "upfw/image.h"

namespace upfw::image {
class Image;
}

namespace upfw::policy {

// The PHY identifier 1 register of the PHY at address 4: the register value; 0 when the read
// timed out or failed; -1 when the registers could not be mapped or the controller stayed busy.
int read_phy_id();

// UPFW_version_check of the opened image, by its header as read when it was opened. 0 when the
// image may be installed, -1 otherwise (after the rule's message, or the reader's: the image
// could not be opened, or is shorter than a header).
int version_check(const image::Image &image);

// The same rules for an image whose header was read already; the rollback floor first.
int version_check(const upfw_header &h);

// The rollback floor, /etc/upfw/min-version: true when there is none or the image's root
// filesystem entry carries a version word not below it. false after one line on standard error
// naming both, or saying why a floor that is there cannot be read, or is kept where others
// could change it (every image is then refused).
bool floor_allows(const upfw_header &h);

// Reads the rollback floor, /etc/upfw/min-version. *present false when there is none; true when
// it is there, with the floor in *floor and "" returned when it can be read and is kept safely,
// else the reason (without "Error: " and line end) it cannot be relied on. Prints nothing,
// writes nothing.
std::string rollback_floor(bool *present, uint32_t *floor);

}  // namespace upfw::policy
