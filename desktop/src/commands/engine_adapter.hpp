// The real transfer engine behind the commands' engine interface.
#pragma once

#include <memory>

#include "commands/engine_port.hpp"
#include "engine/engine.hpp"

namespace tessellane::commands {

std::shared_ptr<TransferEnginePort> make_engine_port(engine::TransferEngine engine);

}  // namespace tessellane::commands
