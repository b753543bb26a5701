#include "app/app.hpp"

namespace velloran::app {

int run(int, char**) { return 0; }

}  // namespace velloran::app
