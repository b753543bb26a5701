// File: registry/instructions.hpp
//
// instructionsFor(): the server instructions that initialize and discover
// results carry: a fixed guide to choosing tools, credits, reading results
// and error causes, closed by one sentence about the tools this server has
// turned off. Built once, at registration; the text does not depend on the
// branding.
//
//   server->setInstructions(instructionsFor({"whois"}, {"dns_lookup", ...}));
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velloran::registry {

// baseInstructions(): the guide without a closing sentence.
std::string_view baseInstructions();

// instructionsFor(): both lists hold tool definition names, in any order.
std::string instructionsFor(std::vector<std::string> disabled, std::vector<std::string> enabled);

}  // namespace velloran::registry
