// PaddingPruner ("pad_token_trim"): a diffusers pipeline embeds each prompt at `max_sequence_length`
// tokens, most of them padding for a short prompt, and every padding token costs the text encoder
// and each attention of the denoiser. The pruner wraps the pipeline's call: each call tokenizes its
// own prompts and runs with the smallest length min_sequence_length * 2^k that holds the longest of
// them (capped by the call's own maximum). Powers of two keep the number of distinct lengths a
// pipeline sees small. Weights and components are untouched.
#include "plixa_pro/algorithms/frame.hpp"

#include <limits>

namespace py = pybind11;
using namespace plixa::bridge;
using plixa::algorithms::Algorithm;
using plixa::algorithms::Declaration;
using plixa::algorithms::Hyperparameter;
using plixa::algorithms::ModuleNames;
using plixa::algorithms::read;

namespace {

const Declaration kPaddingPruner =
    Declaration("pruner", "pad_token_trim", "PaddingPruner",
                "Removes the padding tokens a call's prompts do not need from a diffusers pipeline's prompt "
                "embedding: each call runs with the shortest sequence length, min_sequence_length * 2^k, that "
                "holds its longest prompt (never above the call's own `max_sequence_length`).")
        .tokenizer_required()
        .runs_on({"cpu", "cuda", "accelerate"})
        .annotate_compatible()
        .compatible({{"factorizer", {"qkv_diffusers"}},
                     {"distiller", {"hyper"}},
                     {"cacher", {"adaptive", "auto", "deepcache", "fora", "fastercache", "pab", "periodic"}},
                     {"compiler", {"torch_compile", "stable_fast"}},
                     {"quantizer", {"hqq_diffusers", "diffusers_int8", "diffusers_higgs", "torchao", "fp8"}},
                     {"kernel", {"flash_attn3"}},
                     {"resampler", {"bottleneck", "prores"}}})
        .hyperparameters({Hyperparameter::custom([](const ModuleNames& names) {
          // The values are listed in rising order because an ordinal hyperparameter ranks its
          // choices by list position. The default of 64 must be one of these values.
          py::list sequence;
          for (int v : {32, 64, 128, 256}) sequence.append(py::int_(v));
          return names["OrdinalHyperparameter"]("min_sequence_length", py::arg("sequence") = sequence,
                                                py::arg("default_value") = py::int_(64),
                                                py::arg("meta") = Hyperparameter::meta(
                                                    "Minimum sequence length used to embed a prompt."));
        })})
        .imports({{"ConfigSpace", {"OrdinalHyperparameter"}},
                  {"plixa.config.whittle_config", {"WhittleConfigPrefixWrapper"}},
                  {"plixa.engine.model_checks", {"is_diffusers_model"}},
                  {"plixa.engine.save", {"SAVE_FUNCTIONS"}},
                  {"inspect", {"signature"}}});

// The shortest length that the doubling reaches is never below 1, so this stops.
int64_t checked_min_tokens(py::handle value) {
  int64_t min_tokens = exact_int(value, "min_tokens");
  // Zero would stay zero under doubling, so the loop in trimmed_length would never reach `needed`.
  // A negative start is refused for the same reason.
  if (min_tokens < 1)
    throw py::value_error("`min_tokens` must be at least 1, got " + std::to_string(min_tokens) + ".");
  return min_tokens;
}

// The first of min_tokens * 2^k (k >= 0) that holds `needed` tokens, or `cap` when that is not
// below it.
int64_t trimmed_length(int64_t min_tokens, int64_t needed, int64_t cap) {
  int64_t length = min_tokens;
  while (needed > length && length <= std::numeric_limits<int64_t>::max() / 2) length *= 2;
  // With min_tokens 64, needed 150 and cap 512, the loop goes 64, 128, 256, and the result is 256.
  // With cap 200 the result is 200. With needed 0 the loop does not run, so the result is
  // min_tokens, or the cap if the cap is smaller.
  return length >= cap ? cap : length;
}

// The cap of one call: its own `max_sequence_length` when it passes one, else the call's declared
// default; an integer either way.
int64_t cap_of(py::handle value) {
  // A call's default is set to None when the signature gives `max_sequence_length` no default. In
  // that case every call that omits the argument fails here rather than running untrimmed.
  if (value.is_none())
    throw py::type_error(
        "`max_sequence_length` has no value to cap the trimmed length with: pass it to the call as an int.");
  return exact_int(value, "max_sequence_length");
}

void add_strings(py::list& out, py::handle value) {
  // Every item of `value` is appended with no type check. The str check happens in the caller, not
  // here.
  for (py::handle item : value) out.append(item);
}

// The prompt texts of one call: positional strings and lists of strings up to the first other
// positional argument, then every keyword whose name begins with "prompt" or "negative_prompt"
// holding a string or a list.
py::list extract_prompts(py::handle args, py::handle kwargs) {
  py::list out;
  // The scan stops at the first argument that is neither a str nor a list, so prompts given after
  // it positionally are not seen. An empty list, or a list whose first item is not a str, is
  // skipped, but the scan goes on.
  for (py::handle arg : args) {
    if (py::isinstance<py::str>(arg)) {
      out.append(arg);
    } else if (py::isinstance<py::list>(arg)) {
      py::list items = py::reinterpret_borrow<py::list>(arg);
      if (py::len(items) > 0 && py::isinstance<py::str>(items[0])) add_strings(out, items);
    } else {
      break;
    }
  }
  // Keyword order follows the dict, so positional prompts always come first in the result.
  // Duplicates are kept, which does not change the maximum taken later.
  for (auto item : py::reinterpret_borrow<py::dict>(kwargs)) {
    std::string name = py::str(item.first).cast<std::string>();
    // `rfind(x, 0) == 0` is a prefix test. "prompt_2" and "negative_prompt_2" match. A keyword
    // such as "prompt_embeds" also matches, but only a str or list value is taken below.
    bool prompt = name.rfind("prompt", 0) == 0 || name.rfind("negative_prompt", 0) == 0;
    if (!prompt) continue;
    if (py::isinstance<py::str>(item.second)) {
      out.append(item.second);
    } else if (py::isinstance<py::list>(item.second)) {
      add_strings(out, item.second);
    }
  }
  return out;
}

}  // namespace

PLIXA_MODULE(pad_token_trim, m) {
  m.doc() = "The padding pruner: each pipeline call embeds its prompts at the shortest length that holds them.";
  Algorithm pruner(m, kPaddingPruner);
  ModuleNames names = pruner.names();

  ClassBuilder helper(
      m, "PadTokenTrimHelper", {}, py::object(),
      "Wraps a diffusers pipeline's call so that each call runs with `max_sequence_length` set to the shortest "
      "min_tokens * 2^k that holds its longest prompt (as `tokenizer.encode` counts it), never above the call's "
      "own `max_sequence_length` (passed, or the call's default). Disabled after construction.");

  helper.def("__init__", "(self, pipe, min_tokens, tokenizer)",
             "A disabled helper for `pipe`; `min_tokens` (an int of at least 1) is where the doubling starts, "
             "`tokenizer` counts a prompt's tokens through its `encode`.",
             [](Call& c) {
               py::object self = c.self(), min_tokens = c["min_tokens"];
               // This call only validates the value and discards the result. The original Python
               // object is stored, and it is checked again on every wrapped call.
               checked_min_tokens(min_tokens);
               self.attr("pipe") = c["pipe"];
               self.attr("min_tokens") = min_tokens;
               self.attr("tokenizer") = c["tokenizer"];
             });

  helper.def("enable", "(self)",
             "Wraps the pipeline's call (wrap_pipe); does nothing when the wrapper is already on.",
             [](Call& c) { c.self().attr("wrap_pipe")(c.self().attr("pipe")); });

  helper.def("disable", "(self)",
             "Takes the wrapper off the pipeline's call again; does nothing when it is not on (also before the "
             "first enable).",
             [](Call& c) {
               py::object self = c.self();
               disable_wrapper(self, "_pipe_wrapper", self.attr("pipe"), "__call__");
             });

  helper.def("wrap_pipe", "(self, pipe)",
             "Installs the wrapper on `pipe` (the helper's own pipeline) over what its call is now; the call must "
             "take `max_sequence_length` (KeyError otherwise). Does nothing when the wrapper is already on.",
             [names](Call& c) {
               py::object self = c.self(), pipe = c["pipe"];
               // The identity check (not equality) ties the wrapper to the pipeline this helper
               // was built for.
               if (!pipe.is(self.attr("pipe")))
                 throw py::value_error("wrap_pipe wraps the helper's own pipeline (`pipe`), not another one.");
               py::object call = pipe.attr("__call__");
               // `max_sequence_length` must be a named parameter of the call. A call that only
               // takes **kwargs is refused even if it would accept the keyword.
               py::object parameters = names["signature"](call).attr("parameters");
               if (!parameters.contains("max_sequence_length"))
                 throw py::key_error("The call of " + type_name(pipe) +
                                     " takes no `max_sequence_length`; there is no prompt length to trim.");
               py::object default_value = parameters["max_sequence_length"].attr("default");
               // `inspect.Parameter.empty` marks a parameter without a default. It becomes None
               // here, which makes cap_of demand an explicit value on each call.
               if (default_value.is(parameters["max_sequence_length"].attr("empty"))) default_value = py::none();
               self.attr("default_max_sequence_length") = default_value;
               // Only the first wrap records the call to forward to. Later wraps reuse it and keep
               // forwarding to that same call.
               if (!py::hasattr(self, "pipe_call")) self.attr("pipe_call") = call;
               enable_wrapper(self, "_pipe_wrapper", "pipe_call", pipe, "__call__", self.attr("_wrapped_pipe_call"));
             });

  helper.def("_extract_prompts", "(self, args, kwargs)",
             "The prompt texts of a call with positional `args` (a tuple) and keyword `kwargs` (a dict).",
             [](Call& c) { return extract_prompts(c["args"], c["kwargs"]); });

  helper.def("_wrapped_pipe_call", "(self, *args, **kwargs)",
             "Stands in for the pipeline's call: runs it with `max_sequence_length` trimmed to the call's prompts. "
             "A call without prompt text (precomputed embeddings) runs unchanged.",
             [](Call& c) {
               py::object self = c.self();
               py::object pipe_call = self.attr("pipe_call");
               const py::tuple& args = c.var_args();
               // The dict is copied so that writing the trimmed `max_sequence_length` below does
               // not touch the keyword dict this wrapper received.
               py::dict kwargs = c.var_kwargs().attr("copy")();
               py::list prompts = extract_prompts(args, kwargs);
               // Calls made with precomputed embeddings give no prompt text, so there is nothing
               // to measure, and the call runs as given.
               if (py::len(prompts) == 0) return call_with(pipe_call, args, kwargs);

               int64_t min_tokens = checked_min_tokens(self.attr("min_tokens"));
               // A caller's own `max_sequence_length` wins over the signature default. If the
               // caller passes None, cap_of raises.
               int64_t cap = cap_of(kwargs.contains("max_sequence_length") ? py::object(kwargs["max_sequence_length"])
                                                                          : self.attr("default_max_sequence_length"));
               py::object tokenizer = self.attr("tokenizer");
               int64_t needed = 0;
               for (py::handle prompt : prompts)
                 needed = std::max<int64_t>(needed, static_cast<int64_t>(py::len(tokenizer.attr("encode")(prompt))));
               // With min_tokens 64, prompts of 20 and 90 tokens, and a default of 512, needed is
               // 90 and the doubling gives 64, then 128, so the call runs at 128. If the caller
               // passes 100, the call runs at 100, because 128 is not below that cap.
               kwargs["max_sequence_length"] = py::int_(trimmed_length(min_tokens, needed, cap));
               return call_with(pipe_call, args, kwargs);
             });
  helper.finish();

  pruner.model_check(
      [names](Call& c) {
        py::object model = c["model"];
        // The signature is read only after the diffusers check passes.
        if (!py::bool_(names["is_diffusers_model"](model))) return false;
        py::object parameters = names["signature"](model.attr("__call__")).attr("parameters");
        return parameters.contains("max_sequence_length");
      },
      "True for a diffusers pipeline whose call (as the instance resolves it, wrappers included) takes "
      "`max_sequence_length`.");

  pruner.apply(
      [names](Call& c) {
        py::object model = c["model"], config = c["whittle_config"];
        py::object min_tokens = read(config, "min_sequence_length");
        py::object tokenizer = config.attr("tokenizer");
        py::object cls = names["PadTokenTrimHelper"];
        plixa::algorithms::attach_helper(model, "pad_token_trim_helper",
                                         [&] { return cls(model, min_tokens, tokenizer); });
        return model;
      },
      "Attaches an enabled PadTokenTrimHelper with the configured `min_sequence_length` and the configuration's "
      "tokenizer as the pipeline's `pad_token_trim_helper` (replacing an earlier one) and returns the pipeline.");

  // The class comes from finish, so save_fn is set on the finished class.
  py::object cls = pruner.finish();
  // the pipeline keeps its weights: saving it means applying the pruner again on load
  cls.attr("save_fn") = names["SAVE_FUNCTIONS"].attr("reapply");
}
