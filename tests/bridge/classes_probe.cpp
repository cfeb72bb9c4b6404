// Test-only module: builds classes with the bridge's ClassBuilder on demand, over bases that the
// tests define in Python, so the tests can watch what a base sees while the class is created.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

PLIXA_MODULE(classes_probe, m) {
  py::module_ module = m;
  // build(base, metaclass=None): a subclass "Built" of `base` with an attribute, an annotation, a
  // docstring, a method returning its defining class and one calling the base's greet() by super().
  def_function(m, "build", "(base, metaclass=None)", [module](Call& c) mutable {
    py::object meta = c["metaclass"];
    ClassBuilder built(module, "Built", {c["base"]}, meta.is_none() ? py::object() : meta, "Built in C++.");
    py::dict annotations;
    annotations["marker"] = py::module_::import("builtins").attr("int");
    built.attr("__annotations__", annotations).attr("marker", py::int_(7));
    built.def("owner", "(self)", [](Call& c) { return c.owner(); });
    built.def("greet", "(self)", [](Call& c) { return py::object(py::str("built+") + c.super().attr("greet")()); });
    built.def_classmethod("kind", "(cls)", [](Call& c) { return c.owner(); });
    return built.finish();
  });
}
