// The framework's logger: a standard logging.Logger named "plixa", so applications configure and
// capture it like any other.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

PLIXA_MODULE(logging, m) {
  m.doc() = "The framework's logger `plixa_logger`: the standard logging.Logger named \"plixa\".";
  m.attr("plixa_logger") = logger("plixa");
}
