// PERPRecoverer and the six registered PERP recoverers: after another algorithm has cost a model
// quality, freeze the denoiser of a text-to-image pipeline or a causal language model, let adapters
// make a small chosen set of its parameters trainable (normalization layers, biases, the output head,
// LoRA layers) and train them with the fine-tuner of the task.
//
// The adapters and the fine-tuner are classes used through their class methods, loaded only when the
// recoverer's packages are imported; the recoverer refers to its adapters by class name. Every seed of
// a run comes from one generator of the recoverer object, seeded from the configuration's `seed`.
//
// The operations call each other through the object (`self.import_algorithm_packages()`), so a
// subclass may replace one of them, and the classes are ordinary Python classes: a recoverer of
// another module (the distillation recoverers) derives from PERPRecoverer like from any class.
#include <cstdio>

#include "plixa_pro/algorithms/frame.hpp"
#include "plixa_pro/algorithms/recovery/random_state.hpp"

namespace py = pybind11;
using namespace plixa::bridge;
using plixa::algorithms::ModuleNames;

namespace {

// The module, whose attributes are the names it uses (looked up at every call). Kept for the process.
py::module_* self_module = nullptr;

py::object name(const char* attribute) { return self_module->attr(attribute); }

py::object logger() { return name("plixa_logger"); }

constexpr const char* kNoDenoiser = "Could not infer the denoiser attribute in the pipeline, skipping recovery.";

std::string str_of(py::handle value) { return py::str(value).cast<std::string>(); }

std::string scientific(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2e", value);
  return text;
}

bool is_task(py::handle self, const char* task) { return py::object(self.attr("task_name")).equal(py::str(task)); }

[[noreturn]] void unsupported_task(py::handle self) {
  throw py::value_error("Task " + str_of(self.attr("task_name")) + " is not supported for PERP recovery.");
}

// The configuration's seed: an int that torch's generators accept (-2^63 to 2^64 - 1).
py::object configured_seed(py::handle config) {
  py::object seed = config[py::str("seed")];
  exact_int(seed, "seed");
  py::object low = py::int_(1).attr("__lshift__")(63).attr("__neg__")();
  py::object high = py::int_(1).attr("__lshift__")(64).attr("__sub__")(1);
  if (less(seed, low) || less(high, seed))
    throw py::value_error("The recoverer's `seed` must be an integer from -2**63 to 2**64 - 1, got " +
                          py::repr(seed).cast<std::string>() + ".");
  return seed;
}

// The recoverer's generator, created on first use from the configuration's seed.
py::object seed_generator(py::handle self, py::handle config) {
  py::object generator = self.attr("seed_generator");
  if (!generator.is_none()) return generator;
  py::object seed = configured_seed(config);
  generator = name("torch").attr("Generator")();
  generator.attr("manual_seed")(seed);
  self.attr("seed_generator") = generator;
  return generator;
}

// One seed: a plain int uniform over [0, 2^32 - 1).
py::object draw_seed(py::handle generator) { return plixa::recovery::draw_seed(name("torch"), generator); }

// (module to recover, denoiser attribute name): the pipeline's denoiser for "text_to_image" (None
// when none is found), the model itself for any other task.
std::pair<py::object, py::object> recovery_module(py::handle self, py::handle model) {
  if (is_task(self, "text_to_image")) {
    py::list pair = new_list(name("get_denoiser_attr")(model));
    if (py::len(pair) != 2) throw py::value_error("get_denoiser_attr returned no (denoiser, attribute) pair.");
    return {pair[0], pair[1]};
  }
  return {py::reinterpret_borrow<py::object>(model), py::none()};
}

// The adapter classes of the recoverer, in the order of its `adapters`.
py::list adapter_classes(py::handle self, py::handle imported) {
  py::list out;
  for (py::handle adapter_name : self.attr("adapters")) out.append(imported[adapter_name]);
  return out;
}

// The view an adapter reads its keys through: the recoverer's view under '<adapter_prefix>_'.
py::object adapter_view(py::handle adapter, py::handle config) {
  return name("WhittleConfigPrefixWrapper")(config, py::str(str_of(adapter.attr("adapter_prefix")) + "_"));
}

// One seed per adapter, in the order of `adapters`.
std::vector<py::object> draw_adapter_seeds(py::handle self, py::handle generator) {
  std::vector<py::object> seeds;
  size_t count = py::len(self.attr("adapters"));
  for (size_t i = 0; i < count; ++i) seeds.push_back(draw_seed(generator));
  return seeds;
}

// The name the recoverer gives its fine-tuner: its registered name, else its class's.
py::object recoverer_name(py::handle self) {
  return py::getattr(self, "algorithm_name", py::type::of(self).attr("__name__"));
}

// ---- operations -----------------------------------------------------------------------------------

void init(Call& c) {
  py::object self = c.self();
  std::string task = exact_str(c["task_name"], "task_name");
  self.attr("task_name") = c["task_name"];
  self.attr("tokenizer_required") = py::bool_(task == "text_to_text");
  bool use_lora = py::bool_(c["use_lora"]), use_in_place = py::bool_(c["use_in_place"]);
  if (!use_lora && !use_in_place)
    throw py::value_error("Arguments use_lora and use_in_place cannot both be False, please use one of the two.");
  self.attr("use_lora") = c["use_lora"];
  self.attr("use_in_place") = c["use_in_place"];
  self.attr("is_distillation") = c["is_distillation"];
  py::list adapters;
  if (use_in_place) {
    adapters.append(py::str("NormAdapter"));
    adapters.append(py::str("BiasAdapter"));
    if (task == "text_to_text") adapters.append(py::str("HeadAdapter"));
  }
  if (use_lora) adapters.append(py::str("LoraAdapter"));
  self.attr("adapters") = adapters;
  self.attr("seed_generator") = py::none();
  c.super().attr("__init__")();
}

py::list hyperparameters(Call& c) {
  py::object self = c.self();
  py::object imported = self.attr("import_algorithm_packages")();
  py::list out;
  for (py::handle adapter : adapter_classes(self, imported)) {
    std::string prefix = str_of(adapter.attr("adapter_prefix")) + "_";
    for (py::handle hp : adapter.attr("get_hyperparameters")(self.attr("task_name"))) {
      hp.attr("name") = py::str(prefix + str_of(hp.attr("name")));
      out.append(hp);
    }
  }
  for (py::handle hp : imported[py::str("Finetuner")].attr("get_hyperparameters")()) out.append(hp);
  // Any seed a run can draw from is the user's to choose. The default is drawn from the process-wide
  // generator: it differs from call to call unless the caller seeded torch.
  py::object seed = name("torch").attr("randint")(0, plixa::recovery::kSeedBound, py::make_tuple(1)).attr("item")();
  py::dict meta = plixa::algorithms::Hyperparameter::meta("Random seed used for reproducibility.");
  out.append(name("UniformIntegerHyperparameter")("seed", py::arg("lower") = 0,
                                                  py::arg("upper") = plixa::recovery::kSeedBound - 1,
                                                  py::arg("default_value") = py::int_(seed), py::arg("meta") = meta));
  return out;
}

py::object model_check(Call& c) {
  py::object self = c.self(), model = c["model"];
  if (is_task(self, "text_to_image")) {
    py::object result = py::bool_(false);
    for (const char* check : {"is_sd_pipeline", "is_sdxl_pipeline", "is_sana_pipeline", "is_flux_pipeline"}) {
      result = name(check)(model);
      if (py::bool_(result)) break;
    }
    return result;
  }
  if (is_task(self, "text_to_text")) return name("is_causal_lm")(model);
  unsupported_task(self);
}

// The weights an adapter's pre-whittle hook replaced (PiSSA leaves only their residual in the module),
// as they were, until `_apply` ends: a failed run puts them back. Kept on the recoverer as
// (module, {layer name: tensor}); a second hook on the same module keeps the first originals.
constexpr const char* kReplaced = "_replaced_weights";

void keep_replaced(py::handle self, py::handle module, py::handle replaced) {
  py::object kept = py::getattr(self, kReplaced, py::none());
  py::dict weights;
  if (!kept.is_none() && py::object(py::tuple(kept)[0]).is(module)) weights = py::dict(py::tuple(kept)[1]);
  for (auto item : py::reinterpret_borrow<py::dict>(replaced))
    if (!weights.contains(item.first)) weights[item.first] = item.second;
  py::setattr(self, kReplaced, py::make_tuple(module, weights));
}

// Lets go of the kept weights; after a failed run of `module`, first puts them back into it.
void release_replaced(py::handle self, py::handle module, bool put_back) {
  py::object kept = py::getattr(self, kReplaced, py::none());
  if (kept.is_none()) return;
  py::setattr(self, kReplaced, py::none());
  py::tuple pair(kept);
  if (!put_back || !py::object(pair[0]).is(module)) return;
  for (auto item : py::dict(pair[1])) {
    try {
      py::object weight = module.attr("get_submodule")(item.first).attr("weight");
      py::object original = py::reinterpret_borrow<py::object>(item.second);
      py::object device = weight.attr("device");
      if (!py::object(original.attr("device")).equal(device)) original = original.attr("to")(device);
      weight.attr("data") = original;
    } catch (py::error_already_set&) {
      // the run's own error is the one to report
    }
  }
}

void pre_whittle_hook(Call& c) {
  py::object self = c.self(), model = c["model"], config = c["whittle_config"];
  auto [model_recovery, denoiser_attr_name] = recovery_module(self, model);
  if (model_recovery.is_none()) {
    logger().attr("error")(kNoDenoiser);
    return;
  }
  py::object generator = seed_generator(self, config);
  std::vector<py::object> seeds = draw_adapter_seeds(self, generator);
  py::list adapters = adapter_classes(self, self.attr("import_algorithm_packages")());
  for (size_t i = 0; i < seeds.size(); ++i) {
    py::object adapter = adapters[i];
    py::object replaced =
        adapter.attr("pre_whittle_hook")(model_recovery, adapter_view(adapter, config), py::arg("seed") = seeds[i]);
    if (py::isinstance<py::dict>(replaced) && py::len(replaced) > 0) keep_replaced(self, model_recovery, replaced);
  }
}

// Everything the configuration and its data decide, refused (ValueError, TypeError) while the model is
// still untouched: whittle asks before any algorithm prepares or applies, so nothing of the model, its
// wrappers, the cache directory or the random state has changed yet. The adapters' own checks wait for
// `_apply`: PiSSA's needs what the pre-whittle hook saves.
void check_config(Call& c) {
  py::object self = c.self(), model = c["model"], config = c["whittle_config"];
  auto [model_recovery, denoiser_attr_name] = recovery_module(self, model);
  if (model_recovery.is_none()) return;  // `_apply` leaves such a pipeline alone
  configured_seed(config);
  py::object finetuner = self.attr("import_algorithm_packages")()[py::str("Finetuner")];
  if (!py::hasattr(finetuner, "check_config")) return;
  py::object check = finetuner.attr("check_config");
  // a fine-tuner that writes files named after the recoverer checks the names it will write
  if (truth(name("signature")(check).attr("parameters").attr("__contains__")("recoverer")))
    check(model, config, py::arg("recoverer") = recoverer_name(self));
  else
    check(model, config);
}

// After a failed run, takes back what `_apply` did to the module it recovers: the adapters' wrapper and
// its layers come out (the original module goes back into the pipeline), every parameter is frozen and
// the module is left for inference. Weights already trained in place stay as they are. A failure here
// must not hide the run's own error, which the caller rethrows.
void undo_recovery(py::handle model, py::handle original, py::handle current, py::handle denoiser_attr_name,
                   bool text_to_image) {
  auto attempt = [](auto&& step) {
    try {
      step();
    } catch (py::error_already_set&) {
    } catch (std::exception&) {
    }
  };
  // peft's unload puts the base layers back into the original module without merging
  if (!current.is(original)) attempt([&] {
      if (py::hasattr(current, "unload")) current.attr("unload")();
    });
  if (text_to_image) attempt([&] { py::setattr(model, denoiser_attr_name, original); });
  attempt([&] { name("freeze_parameters")(model); });
  attempt([&] { name("freeze_parameters")(original); });
  attempt([&] { original.attr("eval")(); });
}

py::object apply(Call& c) {
  py::object self = c.self(), model = c["model"], config = c["whittle_config"];
  auto [model_recovery, denoiser_attr_name] = recovery_module(self, model);
  if (model_recovery.is_none()) {
    logger().attr("error")(kNoDenoiser);
    return model;
  }
  bool text_to_image = is_task(self, "text_to_image");

  py::object given_model = model, original = model_recovery;
  py::list adapters;
  py::object imported;
  try {
    // Whatever the configuration cannot support is refused while the model is still untouched (also
    // when `_apply` is called without whittle's check before it).
    self.attr("_check_config")(model, config);
    imported = self.attr("import_algorithm_packages")();
    adapters = adapter_classes(self, imported);
    for (py::handle adapter : adapters) adapter.attr("check_config")(model_recovery, adapter_view(adapter, config));
  } catch (...) {
    release_replaced(self, original, true);
    throw;
  }

  try {
    name("freeze_parameters")(model);
    model_recovery.attr("train")();

    py::object device = config.attr("device");
    py::object device_type = py::getattr(device, "type", py::none());
    if (device.equal(py::str("cpu")) || (!device_type.is_none() && device_type.equal(py::str("cpu"))))
      logger().attr("warning")("Model is on CPU, this is not recommended for recovery as it may take a long time.");

    py::object generator = seed_generator(self, config);
    py::object distillation_seed = draw_seed(generator);
    std::vector<py::object> seeds = draw_adapter_seeds(self, generator);

    std::vector<std::string> prefixes_used;
    for (size_t i = 0; i < seeds.size(); ++i) {
      py::object adapter = adapters[i];
      std::string prefix = str_of(adapter.attr("adapter_prefix"));
      py::list triple = new_list(adapter.attr("activate")(model_recovery, adapter_view(adapter, config),
                                                          py::arg("seed") = seeds[i]));
      if (py::len(triple) != 3)
        throw py::value_error(str_of(adapter.attr("__name__")) +
                              ".activate returned no (module, activated count, skipped count) triple.");
      model_recovery = triple[0];
      double activated = real_number(triple[1], "num_activ_param");
      double skipped = real_number(triple[2], "num_skip_param");
      if (skipped > 0) {
        logger().attr("warning")("Skipped " + scientific(skipped) + " " + prefix +
                                 " parameters that were not trainable due to quantization.");
      } else if (activated == 0) {
        logger().attr("info")("No trainable " + prefix + " parameters found: skipping adapter.");
      } else {
        prefixes_used.push_back(prefix);
      }
    }
    model_recovery.attr("to")(py::arg("device") = device);

    int64_t num_trainable_params = 0;
    for (py::handle parameter : name("get_trainable_parameters")(model))
      num_trainable_params += tensor_arg(parameter, "parameter").numel();
    if (num_trainable_params == 0) {
      logger().attr("error")("No trainable parameters were activated, skipping recovery.");
      // Nothing trains, so the module is handed back ready for inference, as after a recovery.
      model_recovery.attr("eval")();
      release_replaced(self, original, false);
      return model;
    }
    std::string used;
    for (size_t i = 0; i < prefixes_used.size(); ++i) used += (i ? " + " : "") + prefixes_used[i];
    logger().attr("info")("Recovering with PERP: " + used + ", totaling " +
                          scientific(static_cast<double>(num_trainable_params)) + " parameters.");

    py::object to_train = model;
    if (text_to_image) py::setattr(model, denoiser_attr_name, model_recovery);
    else to_train = model_recovery;
    model = imported[py::str("Finetuner")].attr("finetune")(to_train, config, distillation_seed, recoverer_name(self));
  } catch (...) {
    undo_recovery(given_model, original, model_recovery, denoiser_attr_name, text_to_image);
    release_replaced(self, original, true);
    throw;
  }
  release_replaced(self, original, false);

  model_recovery.attr("eval")();
  name("freeze_parameters")(model_recovery);
  if (py::bool_(self.attr("use_lora"))) {
    // The LoRA layers stay in the module, unmerged; only peft's wrapper goes. The module then saves
    // what it computes (each LoRA layer as a plain weight), so that a model of its class reloads it.
    py::object recovered;
    if (text_to_image) {
      recovered = py::getattr(model, denoiser_attr_name).attr("base_model").attr("model");
      py::setattr(model, denoiser_attr_name, recovered);
    } else {
      model = recovered = model.attr("base_model").attr("model");
    }
    name("import_module")("plixa_pro.algorithms.recovery.adapters.lora").attr("_save_lora_as_plain")(recovered);
  }
  return model;
}

py::dict import_packages(Call& c) {
  py::object self = c.self();
  py::object import_module = name("import_module");
  py::dict out;
  // All four adapters, whichever the recoverer uses.
  out["BiasAdapter"] = import_module("plixa_pro.algorithms.recovery.adapters.bias").attr("BiasAdapter");
  out["HeadAdapter"] = import_module("plixa_pro.algorithms.recovery.adapters.head").attr("HeadAdapter");
  out["LoraAdapter"] = import_module("plixa_pro.algorithms.recovery.adapters.lora").attr("LoraAdapter");
  out["NormAdapter"] = import_module("plixa_pro.algorithms.recovery.adapters.norm").attr("NormAdapter");
  bool distillation = py::bool_(self.attr("is_distillation"));
  if (is_task(self, "text_to_image") && distillation) {
    out["Finetuner"] =
        import_module("plixa_pro.algorithms.recovery.finetuners.image_step_distiller").attr("ImageStepDistiller");
  } else if (is_task(self, "text_to_image")) {
    out["Finetuner"] =
        import_module("plixa_pro.algorithms.recovery.finetuners.image_denoise_finetuner").attr("ImageDenoiseFinetuner");
  } else if (is_task(self, "text_to_text") && distillation) {
    py::object error = py::module_::import("builtins")
                           .attr("NotImplementedError")("Distillation for text-to-text models is not implemented yet.");
    py::set_error(py::type::of(error), error);
    throw py::error_already_set();
  } else if (is_task(self, "text_to_text")) {
    out["Finetuner"] =
        import_module("plixa_pro.algorithms.recovery.finetuners.causal_lm_finetuner").attr("CausalLmFinetuner");
  } else {
    unsupported_task(self);
  }
  return out;
}

// ---- the registered recoverers --------------------------------------------------------------------

py::dict compatible(std::initializer_list<std::pair<const char*, std::vector<const char*>>> groups) {
  py::dict out;
  for (const auto& [group, names] : groups) out[py::str(group)] = plixa::algorithms::str_list(names);
  return out;
}

}  // namespace

PLIXA_MODULE(perp, m) {
  m.doc() = "PERPRecoverer and the text-to-image and text-to-text PERP recoverers.";
  self_module = new py::module_(m);
  ModuleNames names(m);
  names.from("ConfigSpace", {"UniformIntegerHyperparameter"})
      .from("importlib", {"import_module"})
      .from("inspect", {"signature"})
      .from("plixa.logging", {"plixa_logger"})
      .from("plixa.config.whittle_config", {"WhittleConfigPrefixWrapper"})
      .from("plixa.engine.model_checks",
            {"is_sd_pipeline", "is_sdxl_pipeline", "is_sana_pipeline", "is_flux_pipeline", "is_causal_lm"})
      .from("plixa_pro.algorithms.recovery.finetuners.diffusers.utils", {"get_denoiser_attr"})
      .from("plixa_pro.algorithms.recovery.utils", {"get_trainable_parameters"})
      .from("plixa_pro.algorithms.recovery.adapters.utils", {"freeze_parameters"});
  m.attr("torch") = import("torch");
  py::object PlixaRecoverer = import("plixa_pro.algorithms.recovery", "PlixaRecoverer");
  m.attr("PlixaRecoverer") = PlixaRecoverer;

  ClassBuilder perp(
      m, "PERPRecoverer", {PlixaRecoverer}, py::object(),
      "General purpose PERP recoverer using norm, head and bias finetuning and optionally LoRA layers.\n\n"
      "Parameters\n----------\n"
      "task_name : str\n    The name of the task to recover ('text_to_image' or 'text_to_text').\n"
      "use_lora : bool\n    Whether to use LoRA adapters, which are not merged and therefore slow down inference.\n"
      "use_in_place : bool\n    Whether to use norm, bias and head finetuning, which modify the model in place.\n"
      "is_distillation : bool\n    Whether to train by distillation, which requires a distillation data module, "
      "instead of fine-tuning.");
  py::dict references;
  references["GitHub"] = py::str("https://github.com/huggingface/peft");
  references["Paper"] = py::str("https://arxiv.org/abs/2312.15230");
  perp.attr("references", references)
      .attr("processor_required", py::bool_(false))
      .attr("dataset_required", py::bool_(true))
      .attr("runs_on", plixa::algorithms::str_list({"cpu", "cuda"}));
  perp.def("__init__", "(self, task_name, use_lora, use_in_place, is_distillation)",
           "A recoverer for `task_name` with the chosen adapters: the norm and bias adapters (and, for "
           "'text_to_text', the head adapter) when `use_in_place`, the LoRA adapter when `use_lora`; at least one "
           "of the two must be true (ValueError).",
           [](Call& c) { init(c); });
  perp.def("get_hyperparameters", "(self)",
           "The adapters' hyperparameters under '<adapter_prefix>_<name>', then the fine-tuner's under their own "
           "names, then `seed` (an integer from 0 to 2**32 - 2 whose default is drawn from torch's process-wide "
           "generator). Imports the recoverer's packages.",
           [](Call& c) { return hyperparameters(c); });
  perp.def("model_check_fn", "(self, model)",
           "Whether `model` fits the task: a Stable Diffusion, SDXL, Sana or Flux pipeline for 'text_to_image', a "
           "causal language model for 'text_to_text'; another task raises ValueError.",
           [](Call& c) { return model_check(c); });
  perp.def("_pre_whittle_hook", "(self, model, whittle_config)",
           "Perform any necessary setup steps before the whittling process begins: each adapter's pre-whittle hook "
           "on the module to recover. The weights a hook replaces (PiSSA's) are kept, as they were, until `_apply` "
           "ends, which puts them back if the run fails.",
           [](Call& c) { pre_whittle_hook(c); });
  perp.def("_check_config", "(self, model, whittle_config)",
           "Refuses (ValueError, TypeError), before anything changes, what the run could not use: a seed torch's "
           "generators refuse and whatever the task's fine-tuner refuses of the configuration and its data "
           "(its `check_config`, given the recoverer's name where it takes `recoverer`). whittle calls it before any algorithm prepares or applies; `_apply` calls it too.",
           [](Call& c) { check_config(c); });
  perp.def("_apply", "(self, model, whittle_config)",
           "Recover performances from a given model with a given config. When the run fails, the adapters' "
           "wrapper and layers come out again, the weights that the pre-whittle hook replaced (PiSSA's residuals) "
           "are exactly as before the hook, the recovered module is frozen and in evaluation mode, and the "
           "error is raised unchanged.",
           [](Call& c) { return apply(c); });
  perp.def("import_algorithm_packages", "(self)",
           "The four adapter classes and the task's fine-tuner, by name: 'BiasAdapter', 'HeadAdapter', "
           "'LoraAdapter', 'NormAdapter' and 'Finetuner' (a new dict).",
           [](Call& c) { return import_packages(c); });
  py::object PERPRecoverer = perp.finish();

  py::dict image_compatible = compatible({{"quantizer", {"quanto", "torch_dynamic"}},
                                          {"cacher", {"deepcache", "flux_block_cache"}},
                                          {"compiler", {"torch_compile", "x_fast"}}});
  py::dict text_compatible =
      compatible({{"quantizer", {"half", "quanto", "torch_dynamic"}}, {"compiler", {"torch_compile", "x_fast"}}});

  // The task recoverer: both adapter switches, by position or keyword.
  auto task_recoverer = [&](const char* class_name, const char* algorithm_name, const char* task, bool tokenizer,
                            py::object runs_on, py::dict compatible_algorithms, const char* doc) {
    ClassBuilder cls(m, class_name, {PERPRecoverer}, py::object(), doc);
    cls.attr("algorithm_name", py::str(algorithm_name)).attr("tokenizer_required", py::bool_(tokenizer));
    if (runs_on) cls.attr("runs_on", runs_on);
    cls.attr("compatible_algorithms", compatible_algorithms);
    std::string task_name = task;
    cls.def("__init__", "(self, use_lora=True, use_in_place=True)",
            "A recoverer with the LoRA adapter when `use_lora` and the in-place adapters when `use_in_place`.",
            [task_name](Call& c) {
              c.super().attr("__init__")(py::arg("task_name") = task_name, py::arg("use_lora") = c["use_lora"],
                                         py::arg("use_in_place") = c["use_in_place"],
                                         py::arg("is_distillation") = false);
            });
    return cls.finish();
  };
  // A variant that turns one adapter kind off and takes no argument.
  auto variant = [&](py::object parent, const char* class_name, const char* algorithm_name, const char* switched_off,
                     const char* doc) {
    ClassBuilder cls(m, class_name, {parent}, py::object(), doc);
    cls.attr("algorithm_name", py::str(algorithm_name));
    std::string off = switched_off;
    cls.def("__init__", "(self)", "The recoverer with its one adapter choice.", [off](Call& c) {
      py::dict kwargs;
      kwargs[py::str(off)] = py::bool_(false);
      call_with(c.super().attr("__init__"), py::tuple(), kwargs);
    });
    return cls.finish();
  };

  py::list cuda = plixa::algorithms::str_list({"cuda"});
  py::object image = task_recoverer(
      "TextToImagePERPRecoverer", "text_to_image_perp", "text_to_image", false, cuda, image_compatible,
      "PERP recoverer for text-to-image models.\n\n"
      "A general purpose PERP recoverer for text-to-image models using norm and bias finetuning as well as LoRA "
      "layers.\n\nParameters\n----------\n"
      "use_lora : bool\n    Whether to use LoRA adapters.\n"
      "use_in_place : bool\n    Whether to use norm and bias finetuning which will modify the model in place.");
  variant(image, "TextToImageInPlacePERPRecoverer", "text_to_image_inplace_perp", "use_lora",
          "PERP recoverer for text-to-image models without LoRA adapters.\n\n"
          "The same as 'text_to_image_perp' without the LoRA layers, which add computation and slow down the "
          "inference of the final model.");
  variant(image, "TextToImageLoRARecoverer", "text_to_image_lora", "use_in_place",
          "LoRA recoverer for text-to-image models.\n\n"
          "This recoverer attaches LoRA adapters to the model and finetunes them.");
  py::object text = task_recoverer(
      "TextToTextPERPRecoverer", "text_to_text_perp", "text_to_text", true, py::object(), text_compatible,
      "PERP recoverer for text-to-text models.\n\n"
      "A general purpose PERP recoverer for text-to-text models using norm, head and bias finetuning as well as "
      "LoRA layers.\n\nParameters\n----------\n"
      "use_lora : bool\n    Whether to use LoRA adapters.\n"
      "use_in_place : bool\n    Whether to use norm, bias and head finetuning which will modify the model in "
      "place.");
  variant(text, "TextToTextInPlacePERPRecoverer", "text_to_text_inplace_perp", "use_lora",
          "PERP recoverer for text-to-text models without LoRA adapters.\n\n"
          "The same as 'text_to_text_perp' without the LoRA layers, which add computation and slow down the "
          "inference of the final model.");
  variant(text, "TextToTextLoRARecoverer", "text_to_text_lora", "use_in_place",
          "LoRA recoverer for text-to-text models.\n\n"
          "This recoverer attaches LoRA adapters to the model and finetunes them.");
}
