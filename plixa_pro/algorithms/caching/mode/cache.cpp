// Cache: the interface of every cache mode. A hook calls put after each computed backbone call,
// get instead of each skipped one, reset when it starts over and set_params when a user tunes it.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

PLIXA_MODULE(cache, m) {
  ClassBuilder cache(m, "Cache", {}, abc_meta(),
                     "Interface of the cache modes: stores backbone outputs of computed steps and "
                     "answers reuse steps.");
  cache.abstract("put", "(self, noise_pred, **kwargs)");
  cache.abstract("get", "(self, **kwargs)");
  cache.abstract("reset", "(self)");
  // Every mode receives all parameters a user gives a hook; the base takes none of them.
  cache.def("set_params", "(self, **kwargs)", [](Call&) { return py::none(); });
  cache.finish();
}
