// Test-only module: an algorithm written on the algorithm frame with every part of a declaration
// and every optional operation, built on demand so that the tests can register and drop it.
#include "plixa_pro/algorithms/frame.hpp"

namespace py = pybind11;
using namespace plixa::bridge;
using plixa::algorithms::Algorithm;
using plixa::algorithms::Declaration;
using plixa::algorithms::Hyperparameter;
using plixa::algorithms::ModuleNames;

namespace {

// Every optional part of a declaration is filled in: two runtimes, compatibility with named
// quantizers and a compiler, required tokenizer and dataset, one hyperparameter of each kind, and
// a custom one built through the `Constant` class from the declared ConfigSpace imports.
const Declaration kProbe =
    Declaration("cacher", "frame_probe", "FrameProbe", "An algorithm written on the frame.")
        .references({{"GitHub", "https://example.org/probe"}, {"Paper", "https://example.org/paper"}})
        .runs_on({"cpu", "cuda"})
        .compatible({{"quantizer", {"q1", "q2"}}, {"compiler", {"c1"}}})
        .tokenizer_required()
        .dataset_required()
        .hyperparameters(
            {Hyperparameter::ordinal("steps", 1, 4, 2, "steps"),
             Hyperparameter::categorical("mode", {"a", "b"}, "b", "mode"),
             Hyperparameter::uniform_float("rate", 1e-4, 1.0, 1e-2, "rate", /*log=*/true),
             Hyperparameter::uniform_integer("width", 1, 64, 8, "width"), Hyperparameter::boolean("flag", true, "flag"),
             Hyperparameter::custom([](const ModuleNames& names) { return names["Constant"]("fixed", py::str("x")); })})
        .model_checks({"accepts_everything"})
        .imports({{"ConfigSpace",
                   {"CategoricalHyperparameter", "Constant", "OrdinalHyperparameter", "UniformFloatHyperparameter",
                    "UniformIntegerHyperparameter"}},
                  {"plixa.config.hyperparameters", {"Boolean"}}});

}  // namespace

PLIXA_MODULE(frame_probe, m) {
  py::module_ module = m;
  // The model check always answers true, so the probe accepts any model it is given.
  m.attr("accepts_everything") = py::cpp_function([](py::handle) { return true; });

  // build(log): the FrameProbe class; its operations append what they are called with to `log`.
  def_function(m, "build", "(log)", [module](Call& c) mutable {
    // Copies of this handle share the caller's list, so every operation's appends reach the test.
    py::list log = c["log"];
    // A fresh algorithm is built on each call, so tests can register and drop it repeatedly.
    Algorithm probe(module, kProbe);
    probe.def("describe", "(self)", "A further method.", [](Call&) { return "probe"; });
    // Each tuple starts with a tag, which lets tests check which operations ran, in what order,
    // and with which configuration values.
    probe.pre_whittle_hook([log](Call& c) mutable { log.append(py::make_tuple("pre", c["whittle_config"]["mode"])); },
                           "Records the hook.");
    probe.import_packages([log](Call&) mutable {
      log.append(py::make_tuple("import"));
      py::dict packages;
      packages["probe"] = py::str("package");
      return py::object(packages);
    });
    probe.apply([log](Call& c) mutable {
      log.append(py::make_tuple("apply", c["whittle_config"]["steps"]));
      // Returns the model it was given, so applying the probe changes nothing on it.
      return c["model"];
    });
    return probe.finish();
  });
}
