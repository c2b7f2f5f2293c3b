#pragma once

// The tests name what the floors declare without the floor's namespace.
namespace nimbrel::core {}
namespace nimbrel::kernel {}
namespace nimbrel::statefiles {}
namespace nimbrel::containers {}
namespace nimbrel::http {}
namespace nimbrel::app {}

using namespace nimbrel::core;
using namespace nimbrel::kernel;
using namespace nimbrel::statefiles;
using namespace nimbrel::containers;
using namespace nimbrel::http;
using namespace nimbrel::app;
