// Test-only module: lazily imported objects, for the tests of the bridge's LazyObject.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {
// Written by the test into a temporary directory on sys.path; missing until then.
LazyObject lazy_value("plixa_lazy_probe_target", "VALUE");
}  // namespace

PLIXA_MODULE(pyutil_probe, m) {
  m.doc() = "Lazily imported objects, for the tests of the bridge.";
  def_function(m, "get_lazy_value", "()", "VALUE of plixa_lazy_probe_target, imported at the first call.",
               [](Call&) { return lazy_value.get(); });
  def_function(m, "call_lazy_value", "(*args, **kwargs)", "VALUE(*args, **kwargs).",
               [](Call& c) { return call_with(lazy_value.get(), c.var_args(), c.var_kwargs()); });
}
