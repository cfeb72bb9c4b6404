// LoraAdapter: trains low-rank (LoRA) layers added to a frozen denoiser or language model, through
// peft. Plain LoRA starts each adapter at zero change; PiSSA starts it from the principal singular
// components of the targeted weight and leaves the residual in the model, so that whatever the other
// algorithms of the configuration do (a quantizer, typically) acts on the residual only, while the
// principal part waits in the cache directory and comes back, trainable, at recovery time.
//
// The names this module uses from other modules are bound on the module when it loads and looked up
// there at every use, so a missing library fails the import and a test double set on the module is
// the one the next call uses.
#include <cmath>
#include <set>
#include <unordered_map>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "plixa_bridge/bridge.hpp"
#include "plixa_pro/algorithms/frame.hpp"
#include "plixa_pro/algorithms/recovery/random_state.hpp"
#include "plixa_pro/replace_file.hpp"

namespace py = pybind11;
using namespace plixa::bridge;
using plixa::algorithms::str_list;

namespace {

py::module_* self_module = nullptr;

py::object name(const char* attribute) { return self_module->attr(attribute); }

constexpr const char* kSavedFolder = "pissa_weights";
constexpr const char* kSavedConfig = "adapter_config.json";
constexpr const char* kSavedWeights = "adapter_model.safetensors";
// Lightning seeds numpy, whose seeds are 32-bit.
constexpr int64_t kMaxSeed = 4294967295LL;

// A hyperparameter's meta, {"desc": help}, as the frame writes it.
constexpr auto& meta = plixa::algorithms::Hyperparameter::meta;

// `seed`: an int from 0 to 2^32 - 1, or None.
void check_seed(py::handle seed) {
  if (seed.is_none()) return;
  int64_t value = exact_int(seed, "seed");
  if (value < 0 || value > kMaxSeed)
    throw py::value_error("Argument `seed` must be None or an integer from 0 to 4294967295, got " +
                          py::repr(seed).cast<std::string>() + ".");
}

std::string str_of(py::handle value) { return py::str(value).cast<std::string>(); }

// ---- hyperparameters ------------------------------------------------------------------------------

py::list hyperparameters(Call& c) {
  py::object task = c["task_name"];
  py::dict defaults;
  bool text = task.equal(py::str("text_to_text"));
  if (text) {
    defaults["r"] = py::int_(8);
    defaults["alpha_r_ratio"] = py::float_(2.0);
    defaults["target_modules"] = py::none();
    defaults["dropout"] = py::float_(0.05);
    defaults["variant"] = py::str("lora");
  } else if (task.equal(py::str("text_to_image"))) {
    defaults["r"] = py::int_(4);
    defaults["alpha_r_ratio"] = py::float_(1.0);
    defaults["target_modules"] = py::none();
    defaults["dropout"] = py::float_(0.0);
    defaults["variant"] = py::str("lora");
  } else {
    throw py::value_error("Task '" + str_of(task) + "' is not yet supported for LoRA recovery.");
  }
  for (auto item : c.var_kwargs())
    if (defaults.contains(item.first)) defaults[item.first] = item.second;

  py::list ranks, ratios, variants;
  for (int r : {4, 8, 16, 32, 64, 128}) ranks.append(py::int_(r));
  for (double ratio : {0.5, 1.0, 2.0}) ratios.append(py::float_(ratio));
  variants.append(py::str("lora"));
  variants.append(py::str("pissa"));

  py::object Ordinal = name("OrdinalHyperparameter"), Categorical = name("CategoricalHyperparameter");
  py::object Constant = name("Constant");
  py::list out;
  out.append(Ordinal("r", py::arg("sequence") = ranks, py::arg("default_value") = defaults["r"],
                     py::arg("meta") = meta("Rank of the LoRA layers.")));
  out.append(Ordinal("alpha_r_ratio", py::arg("sequence") = ratios, py::arg("default_value") = defaults["alpha_r_ratio"],
                     py::arg("meta") = meta("Alpha/Rank ratio of the LoRA layers.")));
  if (text) {
    py::list targets;
    targets.append(py::none());
    targets.append(py::str("all-linear"));
    out.append(Categorical("target_modules", py::arg("choices") = targets,
                           py::arg("default_value") = defaults["target_modules"],
                           py::arg("meta") = meta("Target modules for the LoRA layers.")));
    out.append(Constant("dropout", defaults["dropout"],
                        py::arg("meta") = meta("Dropout rate of the LoRA layers during training.")));
  } else {
    out.append(Constant("target_modules", defaults["target_modules"]));
    out.append(Constant("dropout", defaults["dropout"]));
  }
  out.append(Categorical("variant", py::arg("choices") = variants, py::arg("default_value") = defaults["variant"],
                         py::arg("meta") = meta("Variant of the LoRA adapter.")));
  return out;
}

// ---- default targets ------------------------------------------------------------------------------

py::object default_target_modules(py::handle model) {
  // A causal language model: peft knows the targets of each transformers architecture.
  if (py::bool_(name("is_causal_lm")(model))) return py::none();
  if (py::isinstance(model, name("UNet2DConditionModel"))) return str_list({"to_k", "to_q", "to_v", "to_out.0"});
  if (py::isinstance(model, name("SanaTransformer2DModel"))) return str_list({"to_k", "to_q", "to_v"});
  if (py::isinstance(model, name("FluxTransformer2DModel")))
    return str_list({"attn.to_k", "attn.to_q", "attn.to_v", "attn.to_out.0", "attn.add_k_proj", "attn.add_q_proj",
                     "attn.add_v_proj", "attn.to_add_out", "ff.net.0.proj", "ff.net.2", "ff_context.net.0.proj",
                     "ff_context.net.2"});
  name("plixa_logger")
      .attr("warning")("Could not infer the target modules in the pipeline, falling back to peft-defined defaults "
                       "if peft recognizes the model architecture.");
  return py::none();
}

// ---- configuration --------------------------------------------------------------------------------

// The targets of the view, or the class's defaults for `model` when the view leaves them open.
py::object target_modules(py::handle cls, py::handle model, py::handle view) {
  py::object targets = view[py::str("target_modules")];
  if (targets.is_none()) targets = cls.attr("get_default_target_modules")(model);
  return targets;
}

// The LoraConfig of the view; `pissa` adds the PiSSA initialisation, otherwise peft's default applies.
py::object lora_config(py::handle cls, py::handle model, py::handle view, bool pissa) {
  py::object r = view[py::str("r")];
  double product = real_number(view[py::str("alpha_r_ratio")], "alpha_r_ratio") * real_number(r, "r");
  if (!std::isfinite(product) || std::fabs(product) > 9e15)
    throw py::value_error("The LoRA alpha (alpha_r_ratio times r) is out of range: " + std::to_string(product) + ".");
  py::dict kwargs;
  kwargs["r"] = r;
  kwargs["lora_alpha"] = py::int_(static_cast<int64_t>(std::trunc(product)));
  kwargs["lora_dropout"] = py::float_(real_number(view[py::str("dropout")], "dropout"));
  kwargs["target_modules"] = target_modules(cls, model, view);
  kwargs["bias"] = py::str("none");
  if (pissa) kwargs["init_lora_weights"] = py::str("pissa_niter_4");
  return call_with(name("LoraConfig"), py::tuple(), kwargs);
}

bool is_variant(py::handle variant, const char* expected) {
  return py::isinstance<py::str>(variant) && str_of(variant) == expected;
}

void check_variant(py::handle variant) {
  if (is_variant(variant, "lora") || is_variant(variant, "pissa")) return;
  throw py::value_error("Invalid LoRA variant: " + str_of(variant) + " (lora_variant must be 'lora' or 'pissa').");
}

// The view's cache directory as a Path; a configuration without one cannot hold the PiSSA weights.
py::object cache_dir_of(py::handle view) {
  py::object cache_dir = py::getattr(view, "cache_dir", py::none());
  if (cache_dir.is_none())
    throw py::value_error("The PiSSA variant needs the configuration's cache_dir: the principal part of each targeted "
                          "weight is kept there between the pre-whittle hook and the recovery run, but cache_dir is "
                          "not set.");
  return name("Path")(cache_dir);
}

// The folder of the saved adapter: absolute, and only when it holds what the hook wrote. peft takes a
// path that is not a local folder for a hub repository and would try to download it.
py::object saved_folder(py::handle view) {
  py::object cache_dir = cache_dir_of(view);
  py::object folder = (cache_dir / py::str(kSavedFolder)).attr("absolute")();
  bool complete = py::bool_(folder.attr("is_dir")()) && py::bool_((folder / py::str(kSavedConfig)).attr("is_file")()) &&
                  py::bool_((folder / py::str(kSavedWeights)).attr("is_file")());
  if (!complete)
    throw py::value_error("No saved PiSSA adapter in " + str_of(folder) +
                          ": the pre-whittle hook writes it under the configuration's cache_dir (" + str_of(cache_dir) +
                          "), so run the hook with the same cache_dir before the recovery.");
  return folder;
}

// Refuses a configuration whose PiSSA set-up would fail or lose weights, before any weight changes:
// no cache directory, something other than a folder where the adapter is saved, a targeted weight
// that is not in a floating type PiSSA decomposes, or a rank above a targeted weight's smaller
// dimension (peft would keep truncated factors that cannot be loaded back). Returns the names of the
// targeted layers in `model`.
std::vector<std::string> check_pissa(py::handle cls, py::handle model, py::handle view) {
  py::object cache_dir = cache_dir_of(view);
  plixa::files::require_own_folder(cache_dir / py::str(kSavedFolder), "the PiSSA weights are saved there, so cache_dir");

  py::object r = view[py::str("r")];
  int64_t rank = exact_int(r, "lora_r");
  py::dict kwargs;
  kwargs["r"] = r;
  kwargs["target_modules"] = target_modules(cls, model, view);
  kwargs["bias"] = py::str("none");
  kwargs["init_lora_weights"] = py::bool_(false);
  py::object probe_config = call_with(name("LoraConfig"), py::tuple(), kwargs);

  // The layers peft would target, found by peft itself: a wrap with empty adapter weights (no
  // allocation, no random draw, no weight touched), taken off again at once.
  std::vector<std::string> targeted, too_small, not_float;
  int64_t smallest = INT64_MAX;
  plixa::recovery::with_isolated_random_state([&] {
    py::object probe = name("get_peft_model")(model, probe_config, py::arg("low_cpu_mem_usage") = true);
    try {
      py::object torch = name("torch");
      py::tuple decomposable = py::make_tuple(torch.attr("float32"), torch.attr("float16"), torch.attr("bfloat16"));
      for (py::handle item : probe.attr("base_model").attr("model").attr("named_modules")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        if (!py::isinstance(pair[1], name("BaseTunerLayer"))) continue;
        py::object weight = py::getattr(pair[1].attr("get_base_layer")(), "weight", py::none());
        if (!is_tensor(weight)) continue;
        at::Tensor w = tensor_arg(weight, "weight");
        targeted.push_back(str_of(pair[0]));
        if (!decomposable.contains(weight.attr("dtype"))) not_float.push_back(str_of(pair[0]));
        if (w.dim() == 0 || w.size(0) == 0) continue;
        int64_t limit = std::min<int64_t>(w.size(0), w.numel() / w.size(0));
        smallest = std::min(smallest, limit);
        if (rank > limit)
          too_small.push_back(str_of(pair[0]) + " (" + std::to_string(w.size(0)) + " x " +
                              std::to_string(w.numel() / w.size(0)) + ")");
      }
    } catch (...) {
      probe.attr("unload")();
      throw;
    }
    probe.attr("unload")();
  });
  auto listed = [](const std::vector<std::string>& items) {
    std::string out;
    for (size_t i = 0; i < items.size() && i < 3; ++i) out += (i ? ", " : "") + items[i];
    if (items.size() > 3) out += ", ... (" + std::to_string(items.size()) + " layers)";
    return out;
  };
  if (!not_float.empty())
    throw py::value_error("PiSSA decomposes float32, float16 or bfloat16 weights only; not so the targeted " +
                          listed(not_float) + ". Run the PiSSA set-up on the model before it is quantized.");
  if (!too_small.empty())
    throw py::value_error("lora_r " + std::to_string(rank) + " is above the smaller dimension of targeted layers: " +
                          listed(too_small) + ". PiSSA keeps r principal components of each weight, so lora_r must be " +
                          "at most " + std::to_string(smallest) + " here.");
  return targeted;
}

// Writes the adapter to a fresh folder inside the cache directory and only then puts it in place of
// `pissa_weights`, so that a failed save never leaves a half adapter where the recovery run loads
// it. Only the previous `pissa_weights` and this call's own folders are removed.
void save_adapter(py::handle wrapper, py::handle cache_dir, py::handle folder) {
  py::object os = name("os"), shutil = name("shutil"), mkdtemp = name("tempfile").attr("mkdtemp");
  cache_dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  py::object staging = mkdtemp(py::arg("prefix") = ".pissa_weights-new-", py::arg("dir") = py::str(cache_dir));
  try {
    wrapper.attr("save_pretrained")(staging);
    if (py::bool_(os.attr("path").attr("lexists")(folder))) {
      py::object aside = name("Path")(mkdtemp(py::arg("prefix") = ".pissa_weights-old-", py::arg("dir") = py::str(cache_dir)));
      py::object previous = aside / py::str(kSavedFolder);
      os.attr("rename")(folder, previous);
      try {
        os.attr("rename")(staging, folder);
      } catch (py::error_already_set&) {
        os.attr("rename")(previous, folder);
        os.attr("rmdir")(aside);
        throw;
      }
      shutil.attr("rmtree")(aside, py::arg("ignore_errors") = true);
    } else {
      os.attr("rename")(staging, folder);
    }
  } catch (py::error_already_set&) {
    shutil.attr("rmtree")(staging, py::arg("ignore_errors") = true);
    throw;
  }
}

// ---- operations -----------------------------------------------------------------------------------

py::object seeded_peft_model(Call& c) {
  py::object seed = c["seed"];
  check_seed(seed);
  py::object get_peft_model = name("get_peft_model");
  if (seed.is_none()) return call_with(get_peft_model, c.var_args(), c.var_kwargs());
  return plixa::recovery::with_isolated_random_state([&] {
    name("seed_everything")(seed, py::arg("verbose") = false);
    return call_with(get_peft_model, c.var_args(), c.var_kwargs());
  });
}

// The split frees temporaries as large as the weights, layer after layer, between the residuals it
// keeps; glibc holds such holes in its heaps rather than giving them back, which would leave the
// process a good part of a copy of the targeted weights larger for the whole recovery.
void return_freed_memory() {
#if defined(__GLIBC__)
  py::gil_scoped_release unlocked;
  malloc_trim(0);
#endif
}

// A targeted weight before the PiSSA split: its layer, its parameter and the tensor it held.
struct Original {
  std::string layer;
  py::object parameter;
  py::object data;
};

// The originals by layer name, for the recoverer to put back when its run fails. An original of a
// model on an accelerator waits in CPU memory, and a running whittle, which holds the same tensor,
// is handed that copy instead, so that the accelerator keeps only the residual.
py::dict kept_originals(std::vector<Original>& originals) {
  // every copy first: should one fail, the originals are all still where they were
  std::vector<py::object> copies;
  for (const Original& o : originals) {
    bool on_cpu = py::str(o.data.attr("device").attr("type")).equal(py::str("cpu"));
    copies.push_back(on_cpu ? o.data : o.data.attr("to")(py::arg("device") = "cpu"));
  }
  py::dict kept;
  for (size_t i = 0; i < originals.size(); ++i) {
    Original& o = originals[i];
    if (!copies[i].is(o.data)) {
      name("_hand_over_original")(o.parameter, o.data, copies[i]);
      o.data = copies[i];
    }
    kept[py::str(o.layer)] = o.data;
  }
  return kept;
}

py::object pre_whittle_hook(Call& c) {
  py::object cls = c.self(), model = c["model"], view = c["whittle_config"], seed = c["seed"];
  check_seed(seed);
  if (!is_variant(view[py::str("variant")], "pissa")) return py::none();
  name("plixa_logger").attr("info")("Performing pre-whittle setup for PiSSA adapter.");
  std::vector<std::string> targeted = check_pissa(cls, model, view);
  py::object cache_dir = cache_dir_of(view);
  py::object config = lora_config(cls, model, view, true);

  // The targeted weights as they are, by reference: peft gives each targeted parameter a new tensor
  // (the residual) and leaves the old one alone, so the old one stays an exact copy without costing
  // one (merging the principal part back into the residual would only give it back up to round-off).
  // A whittle's journal holds the same tensors.
  std::vector<Original> originals;
  for (const std::string& layer : targeted) {
    py::object parameter = model.attr("get_submodule")(layer).attr("weight");
    originals.push_back({layer, parameter, parameter.attr("data")});
  }

  py::object wrapper = name("_get_peft_model_with_seed")(model, config, py::arg("seed") = seed);
  // From here the targeted weights hold only their residual: until the adapter is saved, an error must
  // put the weights back.
  try {
    wrapper.attr("peft_config")[py::str("default")].attr("init_lora_weights") = py::bool_(true);
    py::object folder = cache_dir / py::str(kSavedFolder);
    name("plixa_logger").attr("info")("Saving PiSSA weights to " + str_of(folder));
    save_adapter(wrapper, cache_dir, folder);
  } catch (py::error_already_set&) {
    try {
      wrapper.attr("unload")();
      for (const Original& o : originals) o.parameter.attr("data") = o.data;
    } catch (py::error_already_set&) {
      // the save error is the one to report
    }
    throw;
  }
  wrapper.attr("unload")();
  wrapper = py::none();
  py::dict kept;
  try {
    kept = kept_originals(originals);
  } catch (py::error_already_set&) {
    // without the originals nobody could put the weights back later: put them back now
    for (const Original& o : originals) {
      try {
        o.parameter.attr("data") = o.data.attr("to")(o.parameter.attr("device"));
      } catch (py::error_already_set&) {
      }
    }
    throw;
  }
  return_freed_memory();
  return kept;
}

py::object activate(Call& c) {
  py::object cls = c.self(), model = c["model"], view = c["whittle_config"], seed = c["seed"];
  check_seed(seed);
  py::object variant = view[py::str("variant")];
  check_variant(variant);
  bool pissa = is_variant(variant, "pissa");
  py::object folder = pissa ? saved_folder(view) : py::object();

  // What earlier adapters made trainable; wrapping freezes everything but the new layers.
  py::list active;
  for (py::handle parameter : model.attr("parameters")())
    if (py::bool_(parameter.attr("requires_grad"))) active.append(parameter);
  py::object device = name("get_device")(model);

  py::object wrapper;
  if (pissa) {
    // The saved configuration alone decides the adapter's shape and targets. peft builds the layers
    // with a random initialisation before it loads the saved weights over it: that draw must not move
    // the caller's random state.
    wrapper = plixa::recovery::with_isolated_random_state([&] {
      return name("PeftModel").attr("from_pretrained")(model, py::str(folder), py::arg("is_trainable") = true,
                                                       py::arg("torch_device") = device);
    });
  } else {
    wrapper = name("_get_peft_model_with_seed")(model, lora_config(cls, model, view, false), py::arg("seed") = seed);
  }
  wrapper.attr("to")(py::arg("device") = device);

  int64_t lora_elements = 0;
  for (py::handle item : wrapper.attr("named_parameters")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    if (str_of(pair[0]).find("lora") == std::string::npos) continue;
    if (!py::bool_(pair[1].attr("requires_grad"))) continue;
    lora_elements += tensor_arg(pair[1], "parameter").numel();
  }
  for (py::handle parameter : active) parameter.attr("requires_grad_")(true);
  return py::make_tuple(wrapper, py::int_(lora_elements), py::int_(0));
}

// ---- saving a module that keeps its LoRA layers ---------------------------------------------------
//
// After a recovery the LoRA layers stay in the module, unmerged, so its own state names
// `<layer>.base_layer.weight`, `<layer>.lora_A.<adapter>.weight`, ... where a model of its class has
// `<layer>.weight`. The module's state_dict (which save_pretrained and torch.save(state_dict()) write)
// therefore gives, for each LoRA layer, what the layer computes under the plain names: the base
// layer's entries with the adapters' change added to the weight, and no adapter entries. Loading such
// a state dict back keeps the LoRA layers as they are and puts the loaded weight minus their change
// into the base layer, so the module then computes the loaded weights. Only the module itself
// (prefix "") is translated: inside a larger module (peft's wrapper, for instance) its state stays
// the LoRA layers' own.

constexpr const char* kBaseLayer = "base_layer.";

// The (prefix "<name>.", layer) pairs of the LoRA layers inside `module`.
std::vector<std::pair<std::string, py::object>> lora_layers(py::handle module) {
  std::vector<std::pair<std::string, py::object>> out;
  py::object LoraLayer = name("LoraLayer");
  for (py::handle item : module.attr("named_modules")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    if (!py::isinstance(pair[1], LoraLayer)) continue;
    std::string layer = str_of(pair[0]);
    out.emplace_back(layer.empty() ? layer : layer + ".", pair[1]);
  }
  return out;
}

bool in_mapping(py::handle mapping, py::handle key) {
  py::object contains = py::getattr(mapping, "__contains__", py::none());
  return !contains.is_none() && py::bool_(contains(key));
}

bool flag_of(py::handle layer, const char* attribute, py::handle adapter) {
  py::object mapping = py::getattr(layer, attribute, py::none());
  return !mapping.is_none() && in_mapping(mapping, adapter) && py::bool_(mapping[adapter]);
}

// What a LoRA layer adds to its base weight, in float32 (float64 for a float64 weight) on the
// weight's device: an undefined tensor when it adds nothing (adapters disabled, none active, or merged
// into the weight already), none at all when the layer cannot be written as a plain weight (merged
// adapters that are disabled, which the layer takes out again at its next call; DoRA or another
// variant; LoRA biases; a weight that is not a plain floating tensor; a change of another shape).
std::optional<at::Tensor> weight_change(py::handle layer) {
  bool disabled = py::bool_(layer.attr("disable_adapters"));
  if (py::bool_(layer.attr("merged"))) return disabled ? std::nullopt : std::optional<at::Tensor>(at::Tensor());
  py::object weight = py::getattr(layer.attr("get_base_layer")(), "weight", py::none());
  py::object torch = name("torch");
  py::handle kind = py::type::handle_of(weight);
  if (!kind.is(torch.attr("nn").attr("Parameter")) && !kind.is(torch.attr("Tensor"))) return std::nullopt;
  at::Tensor base = tensor_arg(weight, "weight");
  if (!at::isFloatingType(base.scalar_type()) || base.is_meta()) return std::nullopt;
  if (disabled) return at::Tensor();
  at::ScalarType precise = base.scalar_type() == at::kDouble ? at::kDouble : at::kFloat;
  at::Tensor change;
  py::object variants = py::getattr(layer, "lora_variant", py::dict());
  for (py::handle adapter : layer.attr("active_adapters")) {
    bool matrix = in_mapping(layer.attr("lora_A"), adapter);
    bool embedding = in_mapping(py::getattr(layer, "lora_embedding_A", py::dict()), adapter);
    if (!matrix && !embedding) continue;  // as the layer's forward skips it
    if (flag_of(layer, "use_dora", adapter) || flag_of(layer, "lora_bias", adapter) || in_mapping(variants, adapter))
      return std::nullopt;
    at::Tensor delta = tensor_arg(layer.attr("get_delta_weight")(adapter), "delta weight");
    if (!delta.sizes().equals(base.sizes())) return std::nullopt;
    delta = delta.detach().to(base.device(), precise);
    change = change.defined() ? change + delta : delta;
  }
  return change;
}

// `weight` + `change` (or - `change`), computed in the change's precision, in the weight's dtype.
py::object shifted(py::handle weight, const at::Tensor& change, bool add) {
  at::Tensor w = tensor_arg(weight, "weight").detach();
  at::Tensor c = change.to(w.device());
  at::Tensor out = (add ? w.to(c.scalar_type()) + c : w.to(c.scalar_type()) - c).to(w.scalar_type());
  return py::cast(out);
}

// The LoRA layer a state key belongs to: the index into `prefixes` of the longest layer prefix that
// starts the key, or -1.
int layer_of(const std::string& key, const std::unordered_map<std::string, int>& prefixes) {
  int found = prefixes.count("") ? prefixes.at("") : -1;
  for (size_t dot = key.find('.'); dot != std::string::npos; dot = key.find('.', dot + 1)) {
    auto it = prefixes.find(key.substr(0, dot + 1));
    if (it != prefixes.end()) found = it->second;
  }
  return found;
}

using Entries = std::vector<std::pair<py::object, py::object>>;

// The entries of `state`, in order, with those of each layer that has a change (an index into
// `changes`) replaced by what `entry(index, rest of the key, value, out)` appends to `out`.
template <class F>
Entries rewritten(py::handle state, const std::vector<std::pair<std::string, py::object>>& layers,
                  const std::unordered_map<std::string, int>& prefixes,
                  const std::vector<std::optional<at::Tensor>>& changes, F&& entry) {
  Entries entries;
  for (py::handle item : new_list(state.attr("items")())) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    std::string key = str_of(pair[0]);
    int index = layer_of(key, prefixes);
    if (index < 0 || !changes[index]) {
      entries.emplace_back(pair[0], pair[1]);
      continue;
    }
    entry(index, key.substr(layers[index].first.size()), py::object(pair[1]), entries);
  }
  return entries;
}

// Puts `entries` back into `state` in their order (an OrderedDict keeps its `_metadata`).
void refill(py::handle state, const Entries& entries) {
  state.attr("clear")();
  for (const auto& [key, value] : entries) state[key] = value;
}

// State-dict post-hook: each LoRA layer's entries as a plain layer of the same kind has them.
void write_plain(Call& c) {
  py::object module = c["module"], state = c["state_dict"];
  if (!str_of(c["prefix"]).empty()) return;
  at::NoGradGuard no_grad;
  auto layers = lora_layers(module);
  if (layers.empty()) return;
  std::unordered_map<std::string, int> prefixes;
  std::vector<std::optional<at::Tensor>> changes;
  for (const auto& [prefix, layer] : layers) {
    std::optional<at::Tensor> change = weight_change(layer);
    // the layer's own state, as written: a layer without its base weight there is left as it is
    if (change && !in_mapping(state, py::str(prefix + kBaseLayer + "weight"))) change = std::nullopt;
    prefixes.emplace(prefix, static_cast<int>(changes.size()));
    changes.push_back(change);
  }
  refill(state, rewritten(state, layers, prefixes, changes,
                          [&](int index, std::string rest, py::object value, Entries& out) {
                            if (rest.rfind(kBaseLayer, 0) != 0) return;  // the adapters' own entries
                            rest = rest.substr(std::string(kBaseLayer).size());
                            if (rest == "weight" && changes[index]->defined())
                              value = shifted(value, *changes[index], true);
                            out.emplace_back(py::str(layers[index].first + rest), value);
                          }));
}

// Load-state-dict pre-hook: a LoRA layer whose entries come in the plain form (its weight and no base
// layer entry) gets the loaded weight minus its adapters' change as base weight, and keeps its
// adapters' current values.
void read_plain(Call& c) {
  py::object module = c["module"], state = c["state_dict"];
  if (!str_of(c["prefix"]).empty()) return;
  at::NoGradGuard no_grad;
  auto layers = lora_layers(module);
  if (layers.empty()) return;
  std::unordered_map<std::string, int> prefixes;
  for (size_t i = 0; i < layers.size(); ++i) prefixes.emplace(layers[i].first, static_cast<int>(i));
  // a layer's entries are in the plain form when they hold its weight and nothing of its children
  // (the base layer and the adapters)
  std::vector<std::set<std::string>> children(layers.size());
  for (size_t i = 0; i < layers.size(); ++i)
    for (py::handle child : layers[i].second.attr("_modules").attr("keys")()) children[i].insert(str_of(child));
  std::vector<bool> weight(layers.size(), false), nested(layers.size(), false);
  for (py::handle item : new_list(state.attr("items")())) {
    std::string key = str_of(py::reinterpret_borrow<py::tuple>(item)[0]);
    int index = layer_of(key, prefixes);
    if (index < 0) continue;
    std::string rest = key.substr(layers[index].first.size());
    weight[index] = weight[index] || rest == "weight";
    nested[index] = nested[index] || children[index].count(rest.substr(0, rest.find('.'))) > 0;
  }
  std::vector<std::optional<at::Tensor>> changes(layers.size());
  for (size_t i = 0; i < layers.size(); ++i)
    if (weight[i] && !nested[i]) changes[i] = weight_change(layers[i].second);

  Entries entries = rewritten(state, layers, prefixes, changes,
                              [&](int index, const std::string& rest, py::object value, Entries& out) {
                                if (rest == "weight" && changes[index]->defined())
                                  value = shifted(value, *changes[index], false);
                                out.emplace_back(py::str(layers[index].first + kBaseLayer + rest), value);
                              });
  // the adapters keep their current values, so that a strict load finds every entry
  for (size_t i = 0; i < layers.size(); ++i) {
    if (!changes[i]) continue;
    for (py::handle item : layers[i].second.attr("named_parameters")()) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
      std::string parameter = str_of(pair[0]);
      if (parameter.rfind(kBaseLayer, 0) == 0) continue;
      entries.emplace_back(py::str(layers[i].first + parameter), pair[1].attr("detach")());
    }
  }
  refill(state, entries);
}

bool hooked(py::handle hooks, py::handle hook) {
  for (py::handle registered : hooks.attr("values")()) {
    if (registered.is(hook) || py::getattr(registered, "hook", py::none()).is(hook)) return true;
  }
  return false;
}

// Registers the two hooks on `module` when it holds LoRA layers (once).
void save_plain(Call& c) {
  py::object module = c["module"];
  if (!py::isinstance(module, name("torch").attr("nn").attr("Module")))
    raise_type("module", "torch.nn.Module", module);
  if (lora_layers(module).empty()) return;
  py::object write = name("_lora_state_as_plain"), read = name("_lora_state_from_plain");
  if (!hooked(module.attr("_state_dict_hooks"), write)) module.attr("register_state_dict_post_hook")(write);
  if (!hooked(module.attr("_load_state_dict_pre_hooks"), read)) module.attr("register_load_state_dict_pre_hook")(read);
}

}  // namespace

PLIXA_MODULE(lora, m) {
  m.doc() = "LoraAdapter: LoRA layers (plain or PiSSA-initialised) through peft, and their seeded creation.";
  self_module = new py::module_(m);
  m.attr("torch") = import("torch");
  m.attr("os") = import("os");
  m.attr("shutil") = import("shutil");
  m.attr("tempfile") = import("tempfile");
  m.attr("Path") = import("pathlib", "Path");
  for (const char* kind : {"OrdinalHyperparameter", "CategoricalHyperparameter", "Constant"})
    m.attr(kind) = import("ConfigSpace", kind);
  for (const char* kind : {"UNet2DConditionModel", "SanaTransformer2DModel", "FluxTransformer2DModel"})
    m.attr(kind) = import("diffusers", kind);
  for (const char* peft_name : {"LoraConfig", "PeftMixedModel", "PeftModel", "get_peft_model"})
    m.attr(peft_name) = import("peft", peft_name);
  m.attr("BaseTunerLayer") = import("peft.tuners.tuners_utils", "BaseTunerLayer");
  m.attr("WhittleConfigPrefixWrapper") = import("plixa.config.whittle_config", "WhittleConfigPrefixWrapper");
  m.attr("is_causal_lm") = import("plixa.engine.model_checks", "is_causal_lm");
  m.attr("get_device") = import("plixa.engine.utils", "get_device");
  m.attr("_hand_over_original") = import("plixa_pro.whittling", "_hand_over_original");
  m.attr("plixa_logger") = import("plixa.logging", "plixa_logger");
  m.attr("seed_everything") = import("pytorch_lightning", "seed_everything");
  import("plixa_pro.algorithms.recovery.utils");  // the random-state isolation the seeded wrap uses
  py::object PlixaAdapter = import("plixa_pro.algorithms.recovery.adapters", "PlixaAdapter");

  ClassBuilder adapter(
      m, "LoraAdapter", {PlixaAdapter}, py::object(),
      "Adapter for LoRA finetuning. Its configuration keys carry the prefix 'lora_' (r, alpha_r_ratio, "
      "target_modules, dropout, variant). `activate` wraps the module in peft's model wrapper with trainable LoRA "
      "layers; the variant 'pissa' initialises them in `pre_whittle_hook` from the principal singular components of "
      "the untouched weights, saved under '<cache_dir>/pissa_weights' while the model keeps the residual.");
  adapter.attr("adapter_prefix", py::str("lora"));
  adapter.def_classmethod(
      "get_hyperparameters", "(cls, task_name, **override_defaults)",
      "The five LoRA hyperparameters of `task_name` ('text_to_text' or 'text_to_image'), unprefixed: r, "
      "alpha_r_ratio, target_modules, dropout, variant. A keyword named like one of them replaces its default; "
      "other keywords change nothing. Another task raises ValueError.",
      [](Call& c) { return hyperparameters(c); });
  adapter.def_classmethod(
      "activate", "(cls, model, whittle_config, seed=None)",
      "Wraps `model` with trainable LoRA layers (new ones seeded with `seed` for the variant 'lora', the saved "
      "PiSSA adapter for 'pissa'), moves the wrapper to the model's device and keeps trainable what was trainable "
      "before. Returns (wrapper, LoRA parameter elements that train, 0). `whittle_config` is the 'lora_' view.",
      [](Call& c) { return activate(c); });
  adapter.def_classmethod(
      "pre_whittle_hook", "(cls, model, whittle_config, seed=None)",
      "For the variant 'pissa': decomposes the targeted weights of the untouched `model` (peft's 'pissa_niter_4', "
      "seeded with `seed`), saves the principal parts as an adapter under '<cache_dir>/pissa_weights' and leaves "
      "the residual weights in `model`. Refuses, before any weight changes, a missing cache_dir and a lora_r above "
      "a targeted layer's smaller dimension; a failed save puts the targeted weights back exactly as they were. "
      "Returns the targeted weights as they were, a dict by layer name (the tensors themselves, no copy; on the "
      "CPU when the model is on an accelerator), for the caller to put back should the recovery fail. Other "
      "variants: nothing, and None.",
      [](Call& c) { return pre_whittle_hook(c); });
  adapter.attr("get_default_target_modules",
               import("builtins", "staticmethod")(plixa::bridge::detail::native_function(
                   "get_default_target_modules", "LoraAdapter.get_default_target_modules", "(model)",
                   "The names of the modules that receive LoRA layers by default: None for a causal language model "
                   "(peft's defaults for its architecture); the attention projections of a UNet2DConditionModel or "
                   "a SanaTransformer2DModel; the attention and feed-forward projections of a "
                   "FluxTransformer2DModel; None with a warning for anything else.",
                   plixa::bridge::detail::method([](Call& c) { return default_target_modules(c["model"]); }), m.attr("__name__"))));
  adapter.def_classmethod(
      "check_config", "(cls, model, whittle_config)",
      "Refuses, before the recovery run changes anything, a variant other than 'lora' and 'pissa', and for 'pissa' "
      "a cache_dir without the adapter that the pre-whittle hook saves there.",
      [](Call& c) {
        py::object variant = c["whittle_config"][py::str("variant")];
        check_variant(variant);
        if (is_variant(variant, "pissa")) saved_folder(c["whittle_config"]);
      });
  adapter.finish();

  m.attr("LoraLayer") = import("peft.tuners.lora", "LoraLayer");
  def_function(m, "_save_lora_as_plain", "(module)",
               "Makes `module`, which keeps unmerged LoRA layers, save what it computes: its state_dict (and so "
               "save_pretrained and torch.save of it) names each LoRA layer's entries as a plain layer has them, "
               "with the adapters' change added to the weight, so that a model of its class loads it; loading "
               "such a state dict into `module` keeps its LoRA layers and puts the weight minus their change "
               "into the base layer. A module without LoRA layers is left as it is.",
               [](Call& c) { save_plain(c); });
  def_function(m, "_lora_state_as_plain", "(module, state_dict, prefix, local_metadata)",
               "State-dict post-hook of `_save_lora_as_plain`: at the root (prefix ''), each LoRA layer's "
               "entries in the plain form.",
               [](Call& c) { write_plain(c); });
  def_function(m, "_lora_state_from_plain",
               "(module, state_dict, prefix, local_metadata, strict, missing_keys, unexpected_keys, error_msgs)",
               "Load-state-dict pre-hook of `_save_lora_as_plain`: at the root (prefix ''), plain entries of a "
               "LoRA layer become its base layer's, the weight less the adapters' change.",
               [](Call& c) { read_plain(c); });
  def_function(m, "_get_peft_model_with_seed", "(*args, seed=None, **kwargs)",
               "peft's get_peft_model(*args, **kwargs); with an integer `seed` the adapter weights are drawn after "
               "seeding every generator with it, and the process random state is put back afterwards, also when "
               "the call raises.",
               [](Call& c) { return seeded_peft_model(c); });
}
