// Cache: the interface of every cache mode. A hook calls put after each computed backbone call,
// get instead of each skipped one, reset when it starts over and set_params when a user tunes it.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

PLIXA_MODULE(cache, m) {
  m.doc() = "The interface of the cache modes.";
  ClassBuilder cache(m, "Cache", {}, abc_meta(),
                     "Interface of the cache modes: stores backbone outputs of computed steps and "
                     "answers reuse steps.");
  cache.abstract("put", "(self, noise_pred, **kwargs)",
                 "Stores the backbone output of a computed step; the keywords say which step (e.g. `step`).");
  cache.abstract("get", "(self, **kwargs)",
                 "The output standing in for a skipped step; the keywords say which step (e.g. `step`).");
  cache.abstract("reset", "(self)", "Forgets everything stored, before a new generation.");
  // Every mode receives all parameters a user gives a hook; the base takes none of them.
  cache.def("set_params", "(self, **kwargs)",
            "Tunes the mode with the parameters a user gave the hook; the base takes none of them.",
            [](Call&) {});
  cache.finish();
}
