// Target-module selection: which submodules of a model an algorithm works on, given as glob patterns
// over dotted module paths.
//
// A selection is None or a dict with the keys "include" and "exclude", each a list of patterns
// (fnmatch syntax, case-sensitive; "*" also matches dots). A module is selected when its path matches
// an include pattern and no exclude pattern; a missing "include" means ["*"], a missing "exclude" means
// [], and None means everything. Paths are written from the model: "blocks.0.attn.to_q" for a torch
// module, "transformer.blocks.0.attn.to_q" for the `transformer` component of a pipeline.
//
// The hyperparameter kind `TargetModules` is built on ConfigSpace, whose import (scipy.stats) is most of
// a second; it is created when first asked for, so that an algorithm that only walks its targets
// (map_targeted_nn_roots) does not pay for it at load.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

// Bound at module init (standard library and torch, loaded by then); kept for the process.
struct Shared {
  py::object Module;       // torch.nn.Module
  py::object Mapping;      // collections.abc.Mapping
  py::object fnmatchcase;  // fnmatch.fnmatchcase
};
Shared* shared = nullptr;

// The TargetModules class, created at its first use (GIL-safe once: threads racing to it cannot
// deadlock on a static initializer).
py::gil_safe_call_once_and_store<py::object> target_modules_class;

constexpr const char* kDocumentation = "TargetModules (plixa.config.target_modules)";

struct Patterns {
  py::list include;
  py::list exclude;
};

py::list pattern_list(py::handle value, const std::string& where) {
  if (!is_exact_list(value)) raise_type(where, "list of str", value);
  py::list out;
  int64_t index = 0;
  for (py::handle pattern : value) {
    out.append(py::str(exact_str(pattern, where + "[" + std::to_string(index) + "]")));
    ++index;
  }
  return out;
}

// The patterns of a selection; TypeError or ValueError naming what is wrong with it.
Patterns patterns_of(py::handle targets) {
  Patterns out;
  out.include.append(py::str("*"));
  if (targets.is_none()) return out;
  if (!is_exact_dict(targets)) raise_type("target_modules", "dict or None", targets);
  for (auto item : py::reinterpret_borrow<py::dict>(targets)) {
    std::string key = exact_str(item.first, "target_modules key");
    if (key == "include") {
      out.include = pattern_list(item.second, "target_modules['include']");
    } else if (key == "exclude") {
      out.exclude = pattern_list(item.second, "target_modules['exclude']");
    } else {
      throw py::value_error("Unknown target_modules key " + py::repr(item.first).cast<std::string>() +
                            "; the keys are 'include' and 'exclude'.");
    }
  }
  return out;
}

bool matches_any(const py::str& path, const py::list& patterns) {
  for (py::handle pattern : patterns)
    if (py::bool_(shared->fnmatchcase(path, pattern))) return true;
  return false;
}

// The root modules of `model` as (attribute name or None, module): the model itself when it is a torch
// module, otherwise its components (`components` when it has such a mapping, as diffusers pipelines do,
// else its public instance attributes) that are torch modules, in their order.
std::vector<std::pair<py::object, py::object>> roots_of(py::handle model) {
  std::vector<std::pair<py::object, py::object>> roots;
  if (py::isinstance(model, shared->Module)) {
    roots.emplace_back(py::none(), py::reinterpret_borrow<py::object>(model));
    return roots;
  }
  py::object components = py::getattr(model, "components", py::none());
  if (!py::isinstance(components, shared->Mapping)) components = py::getattr(model, "__dict__", py::dict());
  for (py::handle name : py::list(components.attr("keys")())) {
    if (!py::isinstance<py::str>(name) || name.cast<std::string>().rfind('_', 0) == 0) continue;
    py::object value = components[name];
    if (py::isinstance(value, shared->Module)) roots.emplace_back(py::reinterpret_borrow<py::object>(name), value);
  }
  return roots;
}

// [(attr_name, module, subpaths)] of every root with at least one selected submodule; subpaths are
// relative to the root, in the order of its named_modules(). A root itself is never among them (its
// path relative to itself is empty).
py::list targeted_roots(py::handle model, py::handle targets) {
  Patterns patterns = patterns_of(targets);
  py::list out;
  for (const auto& [attr_name, module] : roots_of(model)) {
    std::string prefix = attr_name.is_none() ? "" : attr_name.cast<std::string>() + ".";
    py::list subpaths;
    for (py::handle named : module.attr("named_modules")()) {
      py::str relative(py::reinterpret_borrow<py::tuple>(named)[0]);
      std::string relative_path = relative.cast<std::string>();
      if (relative_path.empty()) continue;
      py::str full(prefix + relative_path);
      if (matches_any(full, patterns.include) && !matches_any(full, patterns.exclude)) subpaths.append(relative);
    }
    if (py::len(subpaths)) out.append(py::make_tuple(attr_name, module, subpaths));
  }
  return out;
}

py::object build_target_modules(py::module_ m) {
  py::object Hyperparameter = import("ConfigSpace.hyperparameters", "Hyperparameter");
  py::object TransformerConstant = import("ConfigSpace.hyperparameters.hp_components", "TransformerConstant");
  py::object ConstantVectorDistribution =
      import("ConfigSpace.hyperparameters.distributions", "ConstantVectorDistribution");
  py::object numpy = import("numpy");

  ClassBuilder cls(m, "TargetModules", {Hyperparameter}, py::object(),
                   "Hyperparameter holding a target-module selection: None (every module) or a dict with the "
                   "keys 'include' and 'exclude', each a list of glob patterns over dotted module paths. It is a "
                   "constant of the search space: searches keep the default, a configuration may set any legal "
                   "selection.");
  cls.attr("documentation_name_with_link", py::str(kDocumentation));
  // A constant of the search space has no neighbours.
  py::object empty_neighborhood = make_method(
      "TargetModules._no_neighbors", "(*args, **kwargs)",
      [numpy](Call&) { return numpy.attr("empty")(0, py::arg("dtype") = numpy.attr("float64")); }, m.attr("__name__"));

  cls.def("__init__", "(self, name, default_value=None, meta=None)",
          "A target-module hyperparameter `name` whose default is `default_value` (None or a selection).",
          [=](Call& c) {
            py::object self = c.self();
            py::object default_value = c["default_value"];
            patterns_of(default_value);  // refuses an illegal default with the reason
            py::object one = numpy.attr("float64")(1.0), zero = numpy.attr("float64")(0.0);
            Hyperparameter.attr("__init__")(
                self, py::arg("name") = c["name"], py::arg("default_value") = default_value,
                py::arg("vector_dist") = ConstantVectorDistribution(py::arg("vector_value") = one),
                py::arg("transformer") = TransformerConstant(py::arg("value") = default_value,
                                                             py::arg("vector_value_yes") = one,
                                                             py::arg("vector_value_no") = zero),
                py::arg("neighborhood") = empty_neighborhood, py::arg("size") = 1, py::arg("neighborhood_size") = 0,
                py::arg("value_cast") = py::none(), py::arg("meta") = c["meta"]);
          });

  cls.def("legal_value", "(self, value)",
          "Whether `value` is a legal selection (None, or a dict of 'include'/'exclude' lists of str); "
          "for a numpy array, the answer per element.",
          [numpy](Call& c) -> py::object {
            py::object value = c["value"];
            auto legal = [](py::handle v) {
              try {
                patterns_of(v);
                return true;
              } catch (py::type_error&) {
                return false;
              } catch (py::value_error&) {
                return false;
              }
            };
            if (py::isinstance(value, numpy.attr("ndarray"))) {
              py::list mask;
              for (py::handle item : value.attr("ravel")()) mask.append(py::bool_(legal(item)));
              return numpy.attr("array")(mask, py::arg("dtype") = py::module_::import("builtins").attr("bool"))
                  .attr("reshape")(value.attr("shape"));
            }
            return py::bool_(legal(value));
          });

  cls.def("__str__", "(self)", "The name, kind and default of the hyperparameter.", [](Call& c) {
    py::object self = c.self();
    return py::str(py::str(self.attr("name")).cast<std::string>() + ", Type: TargetModules (None or {'include': [...], 'exclude': [...]} of glob patterns), Default: " +
                   py::repr(self.attr("default_value")).cast<std::string>());
  });
  return cls.finish();
}

}  // namespace

PLIXA_MODULE(target_modules, m) {
  m.doc() = "Target-module selection: include/exclude glob patterns over the dotted paths of a model's modules.";
  shared = new Shared();
  shared->Module = import("torch.nn", "Module");
  shared->Mapping = import("collections.abc", "Mapping");
  shared->fnmatchcase = import("fnmatch", "fnmatchcase");

  py::object typing = import("typing");
  py::object Literal = typing.attr("Literal")[py::make_tuple("include", "exclude")];
  // The selection an algorithm resolves to: patterns by key.
  m.attr("TARGET_MODULES_TYPE") =
      typing.attr("Dict")[py::make_tuple(Literal, typing.attr("List")[import("builtins", "str")])];

  def_function(m, "check_target_modules", "(target_modules)",
               "Refuses an illegal target-module selection: TypeError for a value that is not None or a "
               "dict, or for patterns that are not a list of str; ValueError for a key other than 'include' and "
               "'exclude'.",
               [](Call& c) { patterns_of(c["target_modules"]); });

  def_function(m, "targeted_nn_roots", "(model, target_modules)",
               "The root modules of `model` that `target_modules` selects submodules of, as a list of "
               "(attr_name, module, subpaths): `attr_name` None when `model` is itself a torch module, else the "
               "component holding `module`; `subpaths` the selected dotted paths relative to `module`, in "
               "named_modules() order (the root itself is never among them).",
               [](Call& c) { return targeted_roots(c["model"], c["target_modules"]); });

  def_function(m, "map_targeted_nn_roots", "(fn, model, target_modules)",
               "Calls fn(attr_name, module, subpaths) for every root of `model` with selected submodules (see "
               "targeted_nn_roots; all are resolved before the first call) and puts the module `fn` returns in "
               "that root's place; returns the model (what `fn` returned when `model` is itself the root).",
               [](Call& c) -> py::object {
                 py::object fn = c["fn"], model = c["model"];
                 if (!py::bool_(import("builtins", "callable")(fn)))
                   raise_type("fn", "callable", fn);
                 py::list roots = targeted_roots(model, c["target_modules"]);
                 for (py::handle root : roots) {
                   py::tuple entry = py::reinterpret_borrow<py::tuple>(root);
                   py::object result = fn(entry[0], entry[1], entry[2]);
                   if (entry[0].is_none())
                     model = result;
                   else
                     py::setattr(model, entry[0], result);
                 }
                 return model;
               });

  def_function(m, "__getattr__", "(name)", "Creates the TargetModules hyperparameter kind on first use.",
               [m](Call& c) -> py::object {
                 py::object name = c["name"];
                 if (py::isinstance<py::str>(name) && name.cast<std::string>() == "TargetModules")
                   return target_modules_class.call_once_and_store_result([m] { return build_target_modules(m); })
                       .get_stored();
                 throw py::attribute_error("module 'plixa.config.target_modules' has no attribute " +
                                           py::repr(name).cast<std::string>());
               });
}
