// The frame every algorithm of this package is written on, whatever its group (cacher, resampler,
// recoverer, quantizer, distributer, enhancer, pruner, decoder, ...): an algorithm is a Declaration,
// the data the framework reads (name, class doc, references, devices, compatible algorithms,
// required inputs, hyperparameters, model checks, the names its module imports), plus its
// behaviour (`_apply`, and where it needs them its own model check, package import, pre-whittle
// hook and further methods). The frame turns both into the algorithm's class, derived from its
// group's base, which registers the class with the framework.
//
// Writing an algorithm (the module's row in plixa_pro/algorithms/registry.cpp makes it known):
//
//   const Declaration kDeclaration =
//       Declaration("cacher", "periodic", "PeriodicCacher", "Implement periodic caching ...")
//           .runs_on({"cpu", "cuda", "accelerate"})
//           .compatible({{"quantizer", {"hqq_diffusers", "fp8"}}})
//           .hyperparameters({Hyperparameter::ordinal("cache_interval", 1, 8, 2, "How many ...")})
//           .model_checks({"is_unet_pipeline", "is_transformer_pipeline"})
//           .imports({{"ConfigSpace", {"OrdinalHyperparameter"}},
//                     {"plixa.engine.model_checks", {"is_unet_pipeline", "is_transformer_pipeline"}}});
//
//   PLIXA_MODULE(interval_cacher, m) {
//     m.doc() = "The periodic cacher.";
//     Algorithm algorithm(m, kDeclaration);
//     ModuleNames names = algorithm.names();
//     algorithm.apply([names](Call& c) { ...; return c["model"]; });   // the model it returns
//     algorithm.finish();
//   }
//
// A Declaration is plain C++ data (no Python object), so it may be a namespace-scope constant. The
// group's base class comes from the framework's group table (group_base in plixa/algorithms/base.cpp),
// where a new group lists its base. An algorithm that leaves a helper on the model attaches it with
// attach_helper (below), which puts it on the model's helper stack for PlixaModel.destroy().
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "plixa_bridge/bridge.hpp"

namespace plixa::algorithms {
namespace py = pybind11;

// The names a module uses from other modules. They are bound on the module itself, as a Python
// module binds its imports, and looked up there at every use: a missing name fails the module's
// import, and a name replaced on the module (a test double) is the one the next call uses.
//
// Names from the hyperparameter library (ConfigSpace, which pulls in scipy.stats, and the framework's
// Boolean built on it) and from diffusers (seconds to import) are bound on first use instead,
// through the module's `__getattr__`: an algorithm needs them only when its hyperparameters are
// built or a model is checked, and choosing an algorithm (or listing the whole configuration space)
// must not cost those imports. Once resolved they are ordinary module attributes.
class ModuleNames {
 public:
  explicit ModuleNames(py::module_ module) : module_(std::move(module)) {}

  ModuleNames& from(const char* source, const std::vector<const char*>& names) {
    if (deferred(source)) {
      py::dict pending = deferred_names();
      for (const char* name : names) pending[py::str(name)] = py::str(source);
      return *this;
    }
    py::object loaded = py::module_::import(source);
    for (const char* name : names) module_.attr(name) = loaded.attr(name);
    return *this;
  }

  py::object operator[](const char* name) const { return module_.attr(name); }

 private:
  static bool deferred(std::string_view source) {
    return source == "ConfigSpace" || source == "plixa.config.hyperparameters" || source == "diffusers";
  }

  // The module's table of names bound on first use, with the `__getattr__` that binds them.
  py::dict deferred_names() {
    py::object existing = py::getattr(module_, "__deferred_names__", py::none());
    if (!existing.is_none()) return existing;
    py::dict pending;
    module_.attr("__deferred_names__") = pending;
    py::module_ module = module_;
    std::string module_name = py::str(module_.attr("__name__"));
    plixa::bridge::def_function(
        module_, "__getattr__", "(name)",
        "Binds a name of a library imported on first use (the hyperparameter library, diffusers).",
        [module, pending, module_name](plixa::bridge::Call& c) -> py::object {
          py::object name = c["name"];
          if (!pending.contains(name))
            throw py::attribute_error("module '" + module_name + "' has no attribute " +
                                      py::repr(name).cast<std::string>());
          py::object value = py::module_::import(py::str(pending[name]).cast<std::string>().c_str()).attr(name);
          py::setattr(module, name, value);
          return value;
        });
    return pending;
  }

  py::module_ module_;
};

// ---- declared data ------------------------------------------------------------------------------

// One group of `compatible_algorithms`: the group key and its algorithm names, in order.
struct Compatible {
  const char* group;
  std::vector<const char*> names;
};

// The names a module imports from one source module.
struct Import {
  const char* module;
  std::vector<const char*> names;
};

inline py::list str_list(const std::vector<const char*>& items) {
  py::list out;
  for (const char* item : items) out.append(py::str(item));
  return out;
}

// One hyperparameter declaration. `get_hyperparameters` builds it anew at every call (a fresh
// object with a fresh `meta`), with the ConfigSpace kind looked up among the module's names, the
// name as the only positional argument and `meta` = {"desc": help}.
class Hyperparameter {
 public:
  using Build = std::function<py::object(const ModuleNames&)>;

  // The integers first, first + 1, ..., stop - 1 (OrdinalHyperparameter).
  static Hyperparameter ordinal(const char* name, int64_t first, int64_t stop, int64_t default_value,
                                const char* help) {
    return Hyperparameter([=](const ModuleNames& names) {
      py::list sequence;
      for (int64_t v = first; v < stop; ++v) sequence.append(py::int_(v));
      return names["OrdinalHyperparameter"](name, py::arg("sequence") = sequence,
                                            py::arg("default_value") = py::int_(default_value),
                                            py::arg("meta") = meta(help));
    });
  }

  // One of the strings `choices` (CategoricalHyperparameter).
  static Hyperparameter categorical(const char* name, std::vector<const char*> choices, const char* default_value,
                                    const char* help) {
    return Hyperparameter([=](const ModuleNames& names) {
      return names["CategoricalHyperparameter"](name, py::arg("choices") = str_list(choices),
                                                py::arg("default_value") = py::str(default_value),
                                                py::arg("meta") = meta(help));
    });
  }

  // A number from lower to upper (UniformFloatHyperparameter); `log` only when set.
  static Hyperparameter uniform_float(const char* name, double lower, double upper, double default_value,
                                      const char* help, bool log = false) {
    return Hyperparameter([=](const ModuleNames& names) {
      py::dict kwargs;
      kwargs["lower"] = py::float_(lower);
      kwargs["upper"] = py::float_(upper);
      kwargs["default_value"] = py::float_(default_value);
      if (log) kwargs["log"] = py::bool_(true);
      kwargs["meta"] = meta(help);
      return names["UniformFloatHyperparameter"](name, **kwargs);
    });
  }

  // An integer from lower to upper (UniformIntegerHyperparameter); `log` only when set.
  static Hyperparameter uniform_integer(const char* name, int64_t lower, int64_t upper, int64_t default_value,
                                        const char* help, bool log = false) {
    return Hyperparameter([=](const ModuleNames& names) {
      py::dict kwargs;
      kwargs["lower"] = py::int_(lower);
      kwargs["upper"] = py::int_(upper);
      kwargs["default_value"] = py::int_(default_value);
      if (log) kwargs["log"] = py::bool_(true);
      kwargs["meta"] = meta(help);
      return names["UniformIntegerHyperparameter"](name, **kwargs);
    });
  }

  // The framework's Boolean, which takes its default under `default`.
  static Hyperparameter boolean(const char* name, bool default_value, const char* help) {
    return Hyperparameter([=](const ModuleNames& names) {
      return names["Boolean"](name, py::arg("default") = py::bool_(default_value), py::arg("meta") = meta(help));
    });
  }

  // Any other kind or shape: `build` returns the hyperparameter object.
  static Hyperparameter custom(Build build) { return Hyperparameter(std::move(build)); }

  py::object build(const ModuleNames& names) const { return build_(names); }

  static py::dict meta(const char* help) {
    py::dict out;
    out["desc"] = py::str(help);
    return out;
  }

 private:
  explicit Hyperparameter(Build build) : build_(std::move(build)) {}
  Build build_;
};

// What the framework reads of an algorithm. Set with the chained setters; every list keeps its
// order in the class.
class Declaration {
 public:
  Declaration(const char* group, const char* name, const char* class_name, const char* doc)
      : group_(group), name_(name), class_name_(class_name), doc_(doc) {}

  // Links by label ("GitHub", "Paper", ...).
  Declaration references(std::vector<std::pair<const char*, const char*>> v) const {
    return with(&Declaration::references_, std::move(v));
  }
  // The device kinds it runs on (the framework's default is {"cpu"}).
  Declaration runs_on(std::vector<const char*> v) const { return with(&Declaration::runs_on_, std::move(v)); }
  // The algorithms of other groups it combines with.
  Declaration compatible(std::vector<Compatible> v) const { return with(&Declaration::compatible_, std::move(v)); }
  Declaration hyperparameters(std::vector<Hyperparameter> v) const {
    return with(&Declaration::hyperparameters_, std::move(v));
  }
  // The model check: these names among the module's names, called in order on the model; the first
  // that accepts ends the check, and the result is that of the last one called.
  Declaration model_checks(std::vector<const char*> v) const { return with(&Declaration::model_checks_, std::move(v)); }
  // The names the module binds from other modules when it loads (see ModuleNames).
  Declaration imports(std::vector<Import> v) const { return with(&Declaration::imports_, std::move(v)); }
  Declaration tokenizer_required(bool v = true) const { return with(&Declaration::tokenizer_required_, v); }
  Declaration processor_required(bool v = true) const { return with(&Declaration::processor_required_, v); }
  Declaration dataset_required(bool v = true) const { return with(&Declaration::dataset_required_, v); }
  // Also annotate `compatible_algorithms` among the class annotations.
  Declaration annotate_compatible(bool v = true) const { return with(&Declaration::annotate_compatible_, v); }

 private:
  friend class Algorithm;
  template <typename T>
  Declaration with(T Declaration::*field, T value) const {
    Declaration out = *this;
    out.*field = std::move(value);
    return out;
  }

  const char* group_;
  const char* name_;
  const char* class_name_;
  const char* doc_;
  std::vector<std::pair<const char*, const char*>> references_;
  std::vector<const char*> runs_on_{"cpu"};
  std::vector<Compatible> compatible_;
  std::vector<Hyperparameter> hyperparameters_;
  std::vector<const char*> model_checks_;
  std::vector<Import> imports_;
  bool tokenizer_required_ = false;
  bool processor_required_ = false;
  bool dataset_required_ = false;
  bool annotate_compatible_ = false;
};

// ---- behaviour and the class --------------------------------------------------------------------

// Builds an algorithm's class on `module` from its declaration and behaviour. The constructor binds
// the declared imports and the group's base on the module; finish() creates the class, whose body
// holds, in this order: `__annotations__`, algorithm_name, references, tokenizer_required,
// processor_required, runs_on, dataset_required, compatible_algorithms, then get_hyperparameters,
// model_check_fn, the further methods (def), _pre_whittle_hook, _apply, import_algorithm_packages.
class Algorithm {
 public:
  using Method = plixa::bridge::Method;

  Algorithm(py::module_& module, const Declaration& declaration)
      : module_(module), declaration_(declaration), names_(module) {
    py::object base = plixa::bridge::import("plixa.algorithms.base", "group_base")(declaration.group_);
    module_.attr(base.attr("__name__")) = base;
    base_ = base;
    for (const Import& i : declaration.imports_) names_.from(i.module, i.names);
  }

  // The module's names, for the behaviour to look its imports up at every call.
  const ModuleNames& names() const { return names_; }

  // `_apply(self, model, whittle_config)`: changes the model in place or returns a new one. Each
  // operation takes Call& and returns void (None), a py::object or any castable value; `doc`
  // replaces the operation's generic docstring.
  template <class F>
  Algorithm& apply(F&& fn, const char* doc = nullptr) {
    return set(apply_, std::forward<F>(fn), doc);
  }
  // `model_check_fn(self, model)`, instead of the declared model checks.
  template <class F>
  Algorithm& model_check(F&& fn, const char* doc = nullptr) {
    return set(model_check_, std::forward<F>(fn), doc);
  }
  // `import_algorithm_packages(self)`; without it the method returns a new empty dict.
  template <class F>
  Algorithm& import_packages(F&& fn, const char* doc = nullptr) {
    return set(import_packages_, std::forward<F>(fn), doc);
  }
  // `_pre_whittle_hook(self, model, whittle_config)`: runs on the untouched model before any
  // algorithm of the configuration is applied.
  template <class F>
  Algorithm& pre_whittle_hook(F&& fn, const char* doc = nullptr) {
    return set(pre_whittle_hook_, std::forward<F>(fn), doc);
  }
  // A further method, placed after model_check_fn.
  template <class F>
  Algorithm& def(const char* name, const char* spec, const char* doc, F&& fn) {
    extra_.push_back({name, spec, {plixa::bridge::detail::method(std::forward<F>(fn)), doc}});
    return *this;
  }

  py::object finish() {
    const Declaration& d = declaration_;
    if (!apply_.fn) throw std::logic_error(std::string(d.class_name_) + " declares no _apply.");
    plixa::bridge::ClassBuilder cls(module_, d.class_name_, {base_}, py::object(), d.doc_);
    set_attributes(cls);

    ModuleNames names = names_;
    std::vector<Hyperparameter> hyperparameters = d.hyperparameters_;
    cls.def("get_hyperparameters", "(self)",
            "The algorithm's hyperparameters (ConfigSpace objects), built anew at every call; a configuration "
            "holds them under '<algorithm_name>_<hyperparameter>'.",
            [names, hyperparameters](plixa::bridge::Call&) {
              py::list out;
              for (const Hyperparameter& hp : hyperparameters) out.append(hp.build(names));
              return out;
            });

    // A PlixaModel forwards attribute reads to the model it wraps, so a check that looks at the
    // model's parts would accept it, and the algorithm would then wrap the wrapper. whittle unwraps a
    // PlixaModel itself; a direct check refuses it.
    py::object PlixaModel = plixa::bridge::import("plixa.engine.plixa_model", "PlixaModel");
    Method check = model_check_.fn;
    if (!check) {
      std::vector<const char*> checks = d.model_checks_;
      if (checks.empty())
        throw std::logic_error(std::string(d.class_name_) + " declares neither model checks nor a model check.");
      check = [names, checks](plixa::bridge::Call& c) { return first_accepting(names, c["model"], checks); };
    }
    cls.def("model_check_fn", "(self, model)", or_generic(model_check_.doc, kModelCheckDoc),
            [check, PlixaModel](plixa::bridge::Call& c) -> py::object {
              if (py::isinstance(c["model"], PlixaModel)) return py::bool_(false);
              return check(c);
            });
    for (const Extra& e : extra_) cls.def(e.name, e.spec, e.op.doc, e.op.fn);
    if (pre_whittle_hook_.fn)
      cls.def("_pre_whittle_hook", "(self, model, whittle_config)",
              or_generic(pre_whittle_hook_.doc,
                         "Prepares the untouched model before any algorithm of the configuration is applied."),
              pre_whittle_hook_.fn);
    cls.def("_apply", "(self, model, whittle_config)",
            or_generic(apply_.doc,
                       "Applies the algorithm to `model` with its view of the configuration (`whittle_config`, "
                       "keyed by its hyperparameter names) and returns the model."),
            apply_.fn);
    cls.def("import_algorithm_packages", "(self)",
            or_generic(import_packages_.doc, "The packages the algorithm needs, by name (a new dict)."),
            import_packages_.fn ? import_packages_.fn
                                : Method([](plixa::bridge::Call&) { return py::object(py::dict()); }));
    return cls.finish();
  }

  // Each check runs only when the ones before it failed; the result is that of the last one run.
  static py::object first_accepting(const ModuleNames& names, py::handle model,
                                    const std::vector<const char*>& checks) {
    py::object result = py::bool_(false);
    for (const char* check : checks) {
      result = names[check](model);
      if (py::bool_(result)) break;
    }
    return result;
  }

 private:
  struct Operation {
    Method fn;
    const char* doc = nullptr;
  };
  struct Extra {
    const char* name;
    const char* spec;
    Operation op;
  };

  static constexpr const char* kModelCheckDoc = "Whether the algorithm can be applied to `model`.";

  static const char* or_generic(const char* doc, const char* generic) { return doc ? doc : generic; }

  template <class F>
  Algorithm& set(Operation& slot, F&& fn, const char* doc) {
    slot = {plixa::bridge::detail::method(std::forward<F>(fn)), doc};
    return *this;
  }

  // The declared attributes in the framework's order; the first six (and `compatible_algorithms`
  // when asked for) carry declared types, as a class body writes them.
  void set_attributes(plixa::bridge::ClassBuilder& cls) const {
    const Declaration& d = declaration_;
    py::module_ builtins = py::module_::import("builtins");
    py::object str = builtins.attr("str"), boolean = builtins.attr("bool");
    py::object dict = builtins.attr("dict"), list = builtins.attr("list");
    py::dict annotations;
    annotations["algorithm_name"] = str;
    annotations["references"] = dict[py::make_tuple(str, str)];
    annotations["tokenizer_required"] = boolean;
    annotations["processor_required"] = boolean;
    annotations["runs_on"] = list[str];
    annotations["dataset_required"] = boolean;
    if (d.annotate_compatible_) annotations["compatible_algorithms"] = dict[py::make_tuple(str, list[str])];

    py::dict references;
    for (const auto& [label, link] : d.references_) references[py::str(label)] = py::str(link);
    py::dict compatible;
    for (const Compatible& g : d.compatible_) compatible[py::str(g.group)] = str_list(g.names);

    cls.attr("__annotations__", annotations)
        .attr("algorithm_name", py::str(d.name_))
        .attr("references", references)
        .attr("tokenizer_required", py::bool_(d.tokenizer_required_))
        .attr("processor_required", py::bool_(d.processor_required_))
        .attr("runs_on", str_list(d.runs_on_))
        .attr("dataset_required", py::bool_(d.dataset_required_))
        .attr("compatible_algorithms", compatible);
  }

  py::module_ module_;
  Declaration declaration_;
  ModuleNames names_;
  py::object base_;
  Operation apply_, model_check_, import_packages_, pre_whittle_hook_;
  std::vector<Extra> extra_;
};

// ---- applying -----------------------------------------------------------------------------------

// A deprecated algorithm's warning, attributed to the code that called its `_apply`: what stack
// level 2 means inside a Python method. A C++ method runs without a frame of its own, so the
// innermost Python frame, level 1 from here, already is that caller.
inline void warn_deprecated(const std::string& message) {
  plixa::bridge::warn(py::module_::import("builtins").attr("DeprecationWarning"), message, 1);
}

// The value of a configuration key; `config[key]` alone is a lazy accessor, this reads it now.
inline py::object read(py::handle config, const char* key) { return config[key]; }

// The attach step of every algorithm that leaves a helper on the model: sets model.<attribute> to
// the helper that `build` returns, puts it on the model's helper stack (plixa_bridge/helper_stack.hpp;
// a helper it replaces comes off the stack) and enables it. PlixaModel.destroy() undoes the stack
// newest first.
//
// A helper already held there is disabled first, before the new one is built: hooks capture the
// callables they wrap when they are built or enabled, so an enabled predecessor would end up inside
// the new hook's wrapper, where no one could remove it any more. If `build` fails, the predecessor
// is enabled again and the model is as it was; if `enable` fails, the new helper stays attached.
inline void attach_helper(py::handle model, const char* attribute, const std::function<py::object()>& build) {
  py::object previous = py::getattr(model, attribute, py::none());
  bool restart = false;
  if (!previous.is_none() && py::hasattr(previous, "disable")) {
    restart = plixa::bridge::is_enabled(previous);
    previous.attr("disable")();
  }
  py::object helper;
  try {
    helper = build();
  } catch (...) {
    if (restart) previous.attr("enable")();
    throw;
  }
  plixa::bridge::push_helper(model, attribute, helper);
  py::getattr(model, attribute).attr("enable")();
}

}  // namespace plixa::algorithms
