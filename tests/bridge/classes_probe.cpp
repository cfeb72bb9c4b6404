// Test-only module: classes and functions made with the bridge, for the tests of its class builder,
// its native functions and their introspection.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

PLIXA_MODULE(classes_probe, m) {
  m.doc() = "Classes and functions made with the bridge, for its tests.";
  // A copy of m, captured by value in the build function, so that each later call can hand it to
  // the ClassBuilder as the module of the new class.
  py::module_ module = m;

  def_function(m, "build", "(base, metaclass=None)",
               "A subclass `Built` of `base`: an attribute, an annotation, a docstring, a method returning "
               "its defining class and one extending the base's greet() through super().",
               [module](Call& c) mutable {
                 py::object meta = c["metaclass"];
                 // A None metaclass becomes an empty object, so build(Base) gets the builder's
                 // default metaclass and not a literal None.
                 ClassBuilder built(module, "Built", {c["base"]}, meta.is_none() ? py::object() : meta,
                                    "Built in C++.");
                 py::dict annotations;
                 annotations["marker"] = py::module_::import("builtins").attr("int");
                 // attr() returns the builder, so the two calls chain: the class gets its
                 // __annotations__ dict first, then marker = 7.
                 built.attr("__annotations__", annotations).attr("marker", py::int_(7));
                 built.def("owner", "(self)", "The class that defines this method.",
                           [](Call& c) { return c.owner(); });
                 built.def("greet", "(self, suffix='')", "The base's greeting, extended.", [](Call& c) {
                   // The base's greet() is called with no arguments and the suffix is appended: if
                   // it returns "hi", greet("!") gives "built+hi!".
                   return py::str("built+") + c.super().attr("greet")() + c["suffix"];
                 });
                 built.def_classmethod("kind", "(cls)", "The class that defines this classmethod.",
                                       [](Call& c) { return c.owner(); });
                 // Each call to build makes a new, distinct Built class.
                 return built.finish();
               });

  ClassBuilder interface(m, "Interface", {}, abc_meta(), "An abstract root.");
  interface.abstract("put", "(self, noise_pred, **kwargs)", "Stores a backbone output.");
  interface.finish();

  // Interface must be finished first, because Store looks it up by name on the module here.
  ClassBuilder store(m, "Store", {m.attr("Interface")}, py::object(), "Keeps the last value put.");
  store.def("__init__", "(self, size=2)", "A store of `size`.",
            [](Call& c) { c.self().attr("size") = c["size"]; });
  store.def("put", "(self, noise_pred, **kwargs)", "Stores a backbone output.",
            [](Call& c) { c.self().attr("last") = c["noise_pred"]; });
  store.def_classmethod("make", "(cls, size=3)", "A store of `size`, made by the class.",
                        [](Call& c) { return c.self()(c["size"]); });
  // With the default size 2, doubled is 4.
  store.property("doubled", "Twice the size.", [](py::handle self) { return py::object(self.attr("size")) * py::int_(2); });
  store.finish();

  // real_number gets each argument's name for its errors; scale(3) gives 6.0.
  def_function(m, "scale", "(x, *, factor=2.0)", "`x` times `factor`.",
               [](Call& c) { return real_number(c["x"], "x") * real_number(c["factor"], "factor"); });

  // One function per kind of C++ result, for the conversion of return values.
  def_function(m, "give_none", "()", "Returns nothing.", [](Call&) {});
  def_function(m, "give_bool", "()", "A C++ bool.", [](Call&) { return true; });
  // 2^40 = 1099511627776 does not fit in 32 bits, so it tests the 64-bit conversion.
  def_function(m, "give_int", "()", "A C++ int64_t.", [](Call&) { return int64_t{1} << 40; });
  def_function(m, "give_float", "()", "A C++ double.", [](Call&) { return 0.25; });
  def_function(m, "give_str", "()", "A C++ std::string.", [](Call&) { return std::string("text"); });
  def_function(m, "give_tensor", "()", "An at::Tensor.", [](Call&) { return at::arange(3); });
  def_function(m, "give_list", "()", "A std::vector<int64_t>.", [](Call&) { return std::vector<int64_t>{1, 2}; });
  def_function(m, "give_optional", "(present)", "A std::optional<double>.", [](Call& c) {
    // Both branches have the type std::optional<double>, so present=False gives None and True
    // gives 1.5.
    return c["present"].cast<bool>() ? std::optional<double>(1.5) : std::nullopt;
  });
  def_function(m, "give_handle", "(value)", "A borrowed py::handle to the argument.",
               [](Call& c) { return py::handle(c["value"]); });
}
