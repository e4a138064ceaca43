// The SoC's MDIO controller: its registers in the physical window at 0xF9841000, as the policy
// reads the Ethernet PHY through them and as the emulated controller answers them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace upfw::platform {

constexpr uint32_t kMdioBase = 0xF9841000;
constexpr size_t kMdioWindow = 1024;
// Register offsets in the window.
constexpr size_t kMdioCmd = 0x3C0, kMdioData = 0x3C4, kMdioStatus = 0x3D0;
// Command register bits: busy until the command is done; the command is a read.
constexpr uint32_t kMdioBusy = 1u << 20, kMdioReadCmd = 1u << 17;

}  // namespace upfw::platform
