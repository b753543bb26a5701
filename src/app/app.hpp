#pragma once

namespace velloran::app {

// run(): reads flags and environment, starts the server in its mode and
// serves until input ends or a signal arrives. Returns the process status.
int run(int argc, char** argv);

}  // namespace velloran::app
