// Recovery utilities shared by the fine-tuners and the recoverers: the floating-point type of a
// model, the split of a defaults table, the trainable parameters of a pipeline or module, the split
// of keyword arguments by what a callable accepts, and the isolation of the process random state
// around training.
#include "plixa_bridge/bridge.hpp"
#include "plixa_pro/algorithms/recovery/pipeline_modules.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

// Bound at module init and kept for the process (no Python in static initializers).
struct Shared {
  // Bound once by the module init; the helpers below reach these objects only through `shared`.
  py::object torch;
  py::object Module;     // torch.nn.Module
  // The numpy.random module, whose get_state and set_state cover only numpy's global generator.
  py::object numpy_random;
  py::object random;
  // Writes to os.environ reach the process environment, so restoring the seed variables here is
  // what the workers' environment sees.
  py::object environ;
  py::object signature;  // inspect.signature
  py::object Parameter;  // inspect.Parameter
};
// Set by the module init before any function is defined, and never freed; every helper below
// dereferences it without a check.
Shared* shared = nullptr;

// The environment variables through which Lightning's seed_everything hands its seed to workers.
constexpr const char* kSeedVariables[] = {"PL_GLOBAL_SEED", "PL_SEED_WORKERS"};

// Decides throughout whether a model is handled as a single torch module or as a pipeline of
// components.
bool is_module(py::handle value) { return py::isinstance(value, shared->Module); }

// Raises TypeError for an object that has no `components` mapping.
py::list pipeline_modules(py::handle pipeline) { return plixa::recovery::pipeline_modules(pipeline, shared->Module); }

// The dtype of the first floating-point tensor the module holds (parameters, then buffers), or
// nothing for a module without one.
py::object module_dtype(py::handle module) {
  // Parameters are searched before buffers, so a module with float16 parameters and float32
  // buffers gives float16; both iterations include submodules.
  for (const char* kind : {"parameters", "buffers"})
    for (py::handle tensor : module.attr(kind)())
      if (py::bool_(tensor.attr("is_floating_point")())) return tensor.attr("dtype");
  // An empty object is false in the callers' `if (py::object dtype = ...)`, so they fall through
  // to the next source.
  return py::object();
}

py::object model_dtype(py::handle model) {
  // A module without floating-point tensors gives torch's default dtype rather than any further
  // search.
  if (is_module(model)) {
    if (py::object dtype = module_dtype(model)) return dtype;
    return shared->torch.attr("get_default_dtype")();
  }
  // A pipeline trains its denoiser: its weights decide the training precision, whatever the
  // precision of the text encoders listed before it.
  for (const char* name : {"unet", "transformer"}) {
    // An absent attribute becomes None, which is_module rejects.
    py::object denoiser = py::getattr(model, name, py::none());
    // A denoiser without floating-point weights falls through to the next name, then to the
    // components.
    if (is_module(denoiser))
      if (py::object dtype = module_dtype(denoiser)) return dtype;
  }
  // An object that is neither a module nor has a `unet`/`transformer` module and has no
  // `components` mapping raises TypeError here.
  for (py::handle module : pipeline_modules(model))
    if (py::object dtype = module_dtype(module)) return dtype;
  return shared->torch.attr("get_default_dtype")();
}

// Appends the trainable parameters of `module` not seen yet (a module shared by two components
// contributes its parameters once).
void add_trainable(py::handle module, py::list& out, py::set& seen) {
  // Parameters are torch tensors, which hash by identity, so `seen` matches the same parameter
  // object rather than equal values.
  for (py::handle parameter : module.attr("parameters")()) {
    // Frozen parameters are skipped without being recorded in `seen`.
    if (!py::bool_(parameter.attr("requires_grad"))) continue;
    if (seen.contains(parameter)) continue;
    seen.add(parameter);
    out.append(parameter);
  }
}

// The keys written here are the ones put_random_state reads; the two must change together.
py::dict take_random_state() {
  py::dict state;
  state["torch"] = shared->torch.attr("get_rng_state")();
  py::object cuda = shared->torch.attr("cuda");
  // None when CUDA is unavailable, which tells put_random_state to leave CUDA alone.
  state["cuda"] = py::bool_(cuda.attr("is_available")()) ? py::object(cuda.attr("get_rng_state_all")())
                                                         : py::object(py::none());
  state["numpy"] = shared->numpy_random.attr("get_state")();
  state["python"] = shared->random.attr("getstate")();
  py::dict variables;
  // An unset variable is recorded as None, so restoring removes it instead of setting it.
  for (const char* name : kSeedVariables) variables[name] = shared->environ.attr("get")(name);
  state["environment"] = variables;
  return state;
}

void put_random_state(const py::dict& state) {
  shared->torch.attr("set_rng_state")(state["torch"]);
  if (!state["cuda"].is_none()) shared->torch.attr("cuda").attr("set_rng_state_all")(state["cuda"]);
  shared->numpy_random.attr("set_state")(state["numpy"]);
  shared->random.attr("setstate")(state["python"]);
  py::dict variables = state["environment"];
  for (auto item : variables) {
    // pop with a default, so a variable that is already absent raises no KeyError.
    if (item.second.is_none()) shared->environ.attr("pop")(item.first, py::none());
    else shared->environ[item.first] = item.second;
  }
}

}  // namespace

PLIXA_MODULE(utils, m) {
  m.doc() =
      "Recovery utilities: a model's dtype, defaults split by kind, trainable parameters, keywords split by what a "
      "callable accepts, isolated random state.";
  // Allocated here rather than statically because Python objects cannot be built before the
  // interpreter runs.
  shared = new Shared();
  shared->torch = import("torch");
  shared->Module = import("torch.nn", "Module");
  shared->numpy_random = import("numpy.random");
  shared->random = import("random");
  shared->environ = import("os", "environ");
  shared->signature = import("inspect", "signature");
  shared->Parameter = import("inspect", "Parameter");

  def_function(m, "get_dtype", "(model)",
               "The floating-point dtype of a model's weights: for a torch module (a causal language model, a "
               "denoiser) that of its first floating-point parameter; for a pipeline that of its denoiser (`unet` "
               "or `transformer`), else of its first component that has floating-point weights. A model without "
               "floating-point weights gives torch's default dtype.",
               [](Call& c) { return model_dtype(c["model"]); });

  def_function(m, "split_defaults", "(defaults)",
               "Splits a mapping of default hyperparameter values into (text defaults, other defaults): the "
               "entries whose value is a str, and every other entry (numbers, flags, None), each a dict in the "
               "mapping's order.",
               [](Call& c) {
                 py::object defaults = c["defaults"];
                 // A non-mapping raises TypeError before any entry is read.
                 if (!is_mapping(defaults)) raise_type("defaults", "mapping", defaults);
                 py::dict text, other;
                 for (py::handle key : defaults) {
                   py::object value = item(defaults, key);
                   // A str subclass counts as text too; for example {"lr": 1e-4, "optimizer":
                   // "adam"} gives ({"optimizer": "adam"}, {"lr": 1e-4}).
                   if (py::isinstance<py::str>(value)) text[key] = value;
                   else other[key] = value;
                 }
                 return py::make_tuple(text, other);
               });

  def_function(m, "get_trainable_parameters", "(pipeline)",
               "The parameters that require gradients, as a list an optimizer takes: of a torch module, or of "
               "every torch-module component of a pipeline (a parameter shared between components once).",
               [](Call& c) {
                 py::object model = c["pipeline"];
                 py::list out;
                 // One `seen` set across all components is what makes a module shared by two
                 // components contribute its parameters once.
                 py::set seen;
                 if (is_module(model)) {
                   add_trainable(model, out, seen);
                 } else {
                   for (py::handle module : pipeline_modules(model)) add_trainable(module, out, seen);
                 }
                 return out;
               });

  def_function(m, "filter_kwargs", "(func, kwargs)",
               "Splits the keyword mapping `kwargs` by what `func` (a function, method or class) accepts: returns "
               "(accepted, rest), two new dicts in the mapping's order. A keyword is accepted when `func`'s "
               "signature names it as a parameter that can be passed by keyword, or when `func` takes **kwargs.",
               [](Call& c) {
                 py::object kwargs = c["kwargs"];
                 if (!is_mapping(kwargs)) raise_type("kwargs", "mapping", kwargs);
                 // inspect.signature raises for a callable whose signature cannot be read, and
                 // that exception propagates to the caller.
                 py::object parameters = shared->signature(c["func"]).attr("parameters");
                 py::object Parameter = shared->Parameter;
                 // Positional-only parameters and *args are never collected, so keywords naming
                 // them go to `rest`.
                 py::object by_keyword = Parameter.attr("POSITIONAL_OR_KEYWORD");
                 py::object keyword_only = Parameter.attr("KEYWORD_ONLY");
                 bool takes_any = false;
                 py::set names;
                 for (py::handle parameter : parameters.attr("values")()) {
                   py::object kind = parameter.attr("kind");
                   // A single **kwargs parameter makes every keyword accepted, whatever the named
                   // parameters are.
                   if (kind.is(Parameter.attr("VAR_KEYWORD"))) takes_any = true;
                   else if (kind.is(by_keyword) || kind.is(keyword_only)) names.add(parameter.attr("name"));
                 }
                 py::dict accepted, rest;
                 for (py::handle key : kwargs) {
                   py::object value = item(kwargs, key);
                   // For def f(x, /, y, *, z), {"x": 1, "y": 2, "w": 4} gives accepted {"y": 2}
                   // and rest {"x": 1, "w": 4}; a non-str key is accepted only when `takes_any`.
                   if (takes_any || (py::isinstance<py::str>(key) && names.contains(key))) accepted[key] = value;
                   else rest[key] = value;
                 }
                 return py::make_tuple(accepted, rest);
               });

  ClassBuilder isolated(
      m, "isolated_random_state", {}, py::object(),
      "Context manager that isolates the process random state: on entry it takes the state of torch's CPU "
      "generator (and of every CUDA device's, where CUDA is available), numpy's global generator, Python's "
      "`random` and the PL_GLOBAL_SEED / PL_SEED_WORKERS environment variables that Lightning's seed_everything "
      "sets; on exit it puts all of them back, also when the block raises (the exception then propagates). Use "
      "`with isolated_random_state(): ...`; each entry takes the state anew.");
  // None in `_state` marks a guard that is not inside a `with` block; __exit__ relies on it.
  isolated.def("__init__", "(self)", "A guard holding no state until it is entered.",
               [](Call& c) { c.self().attr("_state") = py::none(); });
  isolated.def("__enter__", "(self)", "Takes the process random state; returns the guard.", [](Call& c) {
    py::object self = c.self();
    // The state is taken anew on each entry and replaces whatever `_state` held.
    self.attr("_state") = take_random_state();
    return self;
  });
  isolated.def("__exit__", "(self, exc_type, exc_value, traceback)",
               "Puts back the random state taken on entry; never suppresses the block's exception.", [](Call& c) {
                 py::object self = c.self();
                 py::object state = self.attr("_state");
                 // Exit without entry raises ValueError instead of restoring anything.
                 if (state.is_none()) throw py::value_error("isolated_random_state was left without being entered.");
                 // Cleared before restoring, so the guard is back in its unentered state even when
                 // restoring raises.
                 self.attr("_state") = py::none();
                 put_random_state(state);
                 // False tells Python's `with` not to suppress the block's exception.
                 return false;
               });
  isolated.finish();
}
