// LastOutputStore: the "default" cache mode. Keeps a reference to the last output (no copy) and
// hands that very tensor back on every reuse step.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

PLIXA_MODULE(last_output_store, m) {
  py::object Cache = import("plixa_pro.algorithms.caching.mode.cache", "Cache");
  ClassBuilder store(m, "LastOutputStore", {Cache}, py::object(),
                     "Cache mode that reuses the output of the last computed step unchanged.");
  store.def("__init__", "(self)", [](Call& c) {
    c.self().attr(PY_NAME("cache")) = py::none();
    return py::none();
  });
  store.def("put", "(self, noise_pred, **kwargs)", [](Call& c) {
    c.self().attr(PY_NAME("cache")) = c["noise_pred"];
    return py::none();
  });
  store.def("get", "(self, **kwargs)", [](Call& c) {
    py::object stored = c.self().attr(PY_NAME("cache"));
    if (stored.is_none()) throw py::value_error("Cache is empty");
    return stored;
  });
  store.def("reset", "(self)", [](Call& c) {
    c.self().attr(PY_NAME("cache")) = py::none();
    return py::none();
  });
  store.finish();
}
