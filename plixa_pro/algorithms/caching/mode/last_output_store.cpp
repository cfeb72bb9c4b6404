// LastOutputStore: the "default" cache mode. Keeps a reference to the last output (no copy) and
// hands that very tensor back on every reuse step.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

PLIXA_MODULE(last_output_store, m) {
  m.doc() = "The default cache mode: reuse steps return the last computed backbone output.";
  py::object Cache = import("plixa_pro.algorithms.caching.mode.cache", "Cache");
  ClassBuilder store(m, "LastOutputStore", {Cache}, py::object(),
                     "Cache mode that reuses the output of the last computed step unchanged.");
  // None marks an empty store, and get checks for exactly this value.
  store.def("__init__", "(self)", "An empty store.", [](Call& c) { c.self().attr(PY_NAME("cache")) = py::none(); });
  store.def("put", "(self, noise_pred, **kwargs)",
            "Keeps `noise_pred` (the very object, not a copy); other keywords are ignored.",
            [](Call& c) { c.self().attr(PY_NAME("cache")) = c["noise_pred"]; });
  store.def("get", "(self, **kwargs)",
            "The output last put; ValueError when nothing was put since the last reset.", [](Call& c) {
              py::object stored = c.self().attr(PY_NAME("cache"));
              // Putting None also leaves the store looking empty, so the next get raises.
              if (stored.is_none()) throw py::value_error("Cache is empty");
              return stored;
            });
  // Dropping the reference frees the tensor for collection if nothing else holds it.
  store.def("reset", "(self)", "Forgets the stored output.",
            [](Call& c) { c.self().attr(PY_NAME("cache")) = py::none(); });
  store.finish();
}
