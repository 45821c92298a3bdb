// The ten cryptographic commands, in the order of the command table.
#pragma once

#include <span>

#include "bridge/command.h"

namespace velocrin {

std::span<const Command> crypto_commands();

}  // namespace velocrin
