// File: app/launch.hpp
//
// The last start-up steps: build the upstream client and the MCP server with
// its tools, then serve stdio or HTTP until input ends or a signal arrives.
#pragma once

#include "app/settings.hpp"
#include "core/error.hpp"

namespace velloran::app {

// launch(): serves until done; none when serving ended without error.
core::Error launch(Settings& settings);

}  // namespace velloran::app
