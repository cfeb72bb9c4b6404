// Reading and overwriting the latent argument of a denoiser call without knowing the pipeline.
// Pipelines pass the latent to their denoiser by position (SD-style UNets) or by keyword (Flux and
// other transformers). The keyword name follows from the attribute that holds the denoiser, the
// position from the parameter list of its `forward`; both are worked out once, when a callable is
// made, and bound into it, so the per-call work is one lookup (or one tuple copy) and no inspection.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

struct Shared {
  py::object PeftModel;          // peft.PeftModel
  py::object signature;          // inspect.signature
  py::object partial;            // functools.partial
  py::object logger;             // plixa_logger
  py::object diffusers_utils;    // the pipeline-family knowledge of fine-tuning (get_denoiser_attr)
  py::object tuple_type;         // builtins.tuple
  py::object dict_type;          // builtins.dict
  py::object replace_latent;     // this module's _replace_latent
  py::object extract_latent;     // this module's _extract_latent
};
Shared* shared = nullptr;

// The argument types of the two per-call operations are exact: a subclass of tuple or dict could
// change indexing or membership behind the operation's back, and a bool is no position.
struct CallArgs {
  int64_t idx;
  py::tuple args;
  py::dict kwargs;
  py::object name;  // a str, or None
};

CallArgs call_args(Call& c) {
  py::object idx = c["arg_idx"], args = c["args"], kwargs = c["kwargs"], name = c["arg_name"];
  int64_t position = exact_int(idx, "arg_idx");  // beyond 64 bits it saturates: no position then
  if (!py::type::handle_of(args).is(shared->tuple_type)) raise_type("args", "tuple", args);
  if (!py::type::handle_of(kwargs).is(shared->dict_type)) raise_type("kwargs", "dict", kwargs);
  if (!name.is_none()) exact_str(name, "arg_name");
  return {position, py::reinterpret_borrow<py::tuple>(args), py::reinterpret_borrow<py::dict>(kwargs), name};
}

bool by_keyword(const CallArgs& a) { return !a.name.is_none() && a.kwargs.contains(a.name); }

// A negative position is never a parameter of the call: both operations treat it as absent, so the
// extractor and the replacement always agree on the argument they address.
bool by_position(const CallArgs& a) { return a.idx >= 0 && a.idx < static_cast<int64_t>(py::len(a.args)); }

[[noreturn]] void raise_mismatch(const CallArgs& a, py::handle arg_idx, const char* doing, const char* verb) {
  std::string name = a.name.is_none() ? "None" : a.name.cast<std::string>();
  throw py::value_error(std::string("Argument mismatch when ") + doing + " denoiser arguments: attempted to " + verb +
                        " " + name + " at position " + py::str(arg_idx).cast<std::string>() + ", but found " +
                        std::to_string(py::len(a.args)) + " positional arguments, and keyword arguments " +
                        py::repr(py::list(a.kwargs)).cast<std::string>());
}

py::object checked_tensor(py::object value) {
  if (!is_tensor(value))
    throw py::value_error("Expected a tensor, got " + py::str(py::type::handle_of(value)).cast<std::string>());
  return value;
}

// The latent argument's keyword name and its position among the positional arguments of the
// denoiser's `forward` (receiver excluded).
std::pair<std::string, int64_t> expected_arg_name_and_idx(py::handle pipeline) {
  // read from its module on each resolution (cold), so that the module's current definition is used
  py::object found = shared->diffusers_utils.attr("get_denoiser_attr")(pipeline);
  // unpacked as `denoiser, attribute = ...`: TypeError when not iterable, ValueError for another length
  py::tuple pair = py::tuple(found);
  size_t size = py::len(pair);
  if (size > 2) throw py::value_error("too many values to unpack (expected 2)");
  if (size < 2) throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(size) + ")");
  py::object denoiser = pair[0], attribute = pair[1];
  if (denoiser.is_none()) throw py::value_error("No denoiser attribute found in pipeline");

  std::string name;
  if (attribute.equal(py::str("unet")))
    name = "sample";
  else if (attribute.equal(py::str("transformer")))
    name = "hidden_states";
  else
    throw py::value_error("Unknown denoiser attribute: " + py::str(attribute).cast<std::string>());

  // A peft wrapper forwards everything through (*args, **kwargs); the parameters are those of the
  // module it wraps.
  py::object owner = py::isinstance(denoiser, shared->PeftModel) ? denoiser.attr("model") : denoiser;
  py::object parameters = shared->signature(owner.attr("forward")).attr("parameters");

  int64_t idx = -1, self_idx = -1, i = 0;
  for (py::handle parameter : parameters) {
    std::string parameter_name = py::str(parameter).cast<std::string>();
    if (idx < 0 && parameter_name == name) idx = i;
    if (self_idx < 0 && parameter_name == "self") self_idx = i;
    ++i;
  }
  if (idx < 0) {
    shared->logger.attr("error")("Argument '" + name + "' not found in the denoiser's signature.");
    throw py::value_error("Argument '" + name + "' not found in the denoiser's signature");
  }
  // A plain function stored as `forward` lists its receiver, which callers do not pass. A `self`
  // after the latent takes no part in the latent's position.
  if (self_idx >= 0 && self_idx < idx) --idx;
  return {name, idx};
}

py::object bound(py::handle operation, py::handle pipeline) {
  auto [name, idx] = expected_arg_name_and_idx(pipeline);
  return shared->partial(operation, idx, py::arg("arg_name") = name);
}

}  // namespace

PLIXA_MODULE(latent_arg_tools, m) {
  m.doc() = "Reading and replacing the latent argument of a denoiser call, for any supported pipeline.";
  shared = new Shared();
  shared->PeftModel = import("peft", "PeftModel");
  shared->signature = import("inspect", "signature");
  shared->partial = import("functools", "partial");
  shared->logger = import("plixa.logging", "plixa_logger");
  shared->diffusers_utils = import("plixa_pro.algorithms.recovery.finetuners.diffusers.utils");
  shared->diffusers_utils.attr("get_denoiser_attr");  // a module without it fails to load this one
  shared->tuple_type = import("builtins", "tuple");
  shared->dict_type = import("builtins", "dict");

  def_function(m, "_get_expected_arg_name_and_idx", "(pipeline)",
               "The pair (name, index) of the latent argument of the pipeline's denoiser: \"sample\" for a `unet`, "
               "\"hidden_states\" for a `transformer`, and its zero-based position among the positional arguments "
               "of the denoiser's `forward` (of the wrapped module's for a peft PeftModel), receiver excluded. "
               "ValueError when the pipeline has no denoiser, an unknown one, or one whose `forward` lacks the "
               "argument.",
               [](Call& c) {
                 auto [name, idx] = expected_arg_name_and_idx(c["pipeline"]);
                 return py::make_tuple(name, idx);
               });

  def_function(m, "_replace_latent", "(arg_idx, latent, args, kwargs, arg_name=None)",
               "Puts `latent` in place of the latent argument of one denoiser call and returns (args, kwargs): "
               "stored into `kwargs` (in place) under `arg_name` when the call passes it by keyword, else a new "
               "tuple with `latent` at `arg_idx`. ValueError when the call has the argument neither way.",
               [](Call& c) -> py::object {
                 CallArgs a = call_args(c);
                 if (by_keyword(a)) {
                   a.kwargs[a.name] = c["latent"];
                   return py::make_tuple(a.args, a.kwargs);
                 }
                 if (!by_position(a)) raise_mismatch(a, c["arg_idx"], "replacing", "replace");
                 size_t size = py::len(a.args);
                 py::tuple replaced(size);
                 for (size_t i = 0; i < size; ++i)
                   replaced[i] = static_cast<int64_t>(i) == a.idx ? c["latent"] : py::object(a.args[i]);
                 return py::make_tuple(replaced, a.kwargs);
               });

  def_function(m, "_extract_latent", "(arg_idx, args, kwargs, arg_name=None)",
               "The latent tensor of one denoiser call, itself (not a copy): from `kwargs` under `arg_name` when "
               "the call passes it by keyword, else the positional argument at `arg_idx`. ValueError when the "
               "call has the argument neither way or it is not a tensor.",
               [](Call& c) -> py::object {
                 CallArgs a = call_args(c);
                 if (by_keyword(a)) return checked_tensor(a.kwargs[a.name]);
                 if (!by_position(a)) raise_mismatch(a, c["arg_idx"], "extracting", "extract");
                 return checked_tensor(a.args[static_cast<size_t>(a.idx)]);
               });

  shared->replace_latent = m.attr("_replace_latent");
  shared->extract_latent = m.attr("_extract_latent");

  def_function(m, "get_latent_replacement_fn", "(pipeline)",
               "A callable fn(latent, args, kwargs) -> (args, kwargs) that puts `latent` in place of the latent "
               "argument of one call of the pipeline's denoiser (by keyword when the call passes it so, else by "
               "position). Name and position are fixed now, from the denoiser's current `forward`.",
               [](Call& c) { return bound(shared->replace_latent, c["pipeline"]); });

  def_function(m, "get_latent_extractor_fn", "(pipeline)",
               "A callable fn(args, kwargs) -> tensor that returns the latent argument of one call of the "
               "pipeline's denoiser (by keyword when the call passes it so, else by position). Name and position "
               "are fixed now, from the denoiser's current `forward`.",
               [](Call& c) { return bound(shared->extract_latent, c["pipeline"]); });
}
