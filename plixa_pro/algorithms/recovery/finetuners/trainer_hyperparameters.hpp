// The hyperparameters the Lightning trainers of the recovery share (batch size, accumulation, epochs,
// validation interval, learning rate, weight decay, report_to, CPU offloading, optimizer): one set of
// ranges and defaults, with help texts each trainer words for its own purpose.
//
// The ConfigSpace classes, `split_defaults` and `torch` are looked up on the calling module at every
// use, as the module's other names are, so a test double set on the module is the one used; the
// module binds them at its load with `bind_hyperparameter_kinds` and its own imports.
//
//   py::dict defaults = trainer_defaults(module);
//   defaults["lr_decay"] = 0.5;                       // a trainer's own, before the caller's overrides
//   override_defaults(defaults, c.var_kwargs());
//   TrainerSpace space(module, defaults);
//   py::list out = space.shared(kHelp);
//   out.append(space.uniform_float("lr_decay", 0.0, 1.0, "Learning rate decay, applied at each epoch."));
#pragma once

#include <cstdint>

#include "plixa_bridge/bridge.hpp"
#include "plixa_pro/algorithms/frame.hpp"

namespace plixa::recovery {
namespace py = pybind11;

// The help texts of the shared hyperparameters that name what the trainer does with them.
struct TrainerHelp {
  const char* training_batch_size;
  const char* gradient_accumulation_steps;
  const char* num_epochs;
  const char* learning_rate;
  const char* use_cpu_offloading;
  const char* optimizer;
};

// A hyperparameter's meta: its help text under "desc", as the frame writes it.
inline constexpr auto& hyperparameter_meta = plixa::algorithms::Hyperparameter::meta;

// The shared defaults, in the order the hyperparameters are listed; the 8-bit optimizer is the
// default only where CUDA is there to run it.
inline py::dict trainer_defaults(py::handle module) {
  py::dict defaults;
  defaults["training_batch_size"] = py::int_(0);
  defaults["gradient_accumulation_steps"] = py::int_(1);
  defaults["num_epochs"] = 1.0;
  defaults["validate_every_n_epoch"] = 1.0;
  defaults["learning_rate"] = 1e-4;
  defaults["weight_decay"] = 0.01;
  defaults["report_to"] = py::str("none");
  bool cuda = plixa::bridge::truth(module.attr("torch").attr("cuda").attr("is_available")());
  defaults["optimizer"] = py::str(cuda ? "AdamW8bit" : "AdamW");
  return defaults;
}

// The caller's `override_defaults` (a dict) replace or extend `defaults`.
inline void override_defaults(py::dict defaults, py::object overrides) {
  for (auto entry : py::dict(overrides)) defaults[entry.first] = entry.second;
}

// The defaults of a trainer, split into texts and numbers, and the hyperparameters built from them.
class TrainerSpace {
 public:
  TrainerSpace(py::handle module, py::dict defaults) : module_(module) {
    py::tuple split = module_.attr("split_defaults")(defaults);
    text_ = py::dict(split[0]);
    numbers_ = py::dict(split[1]);
  }

  py::object uniform_int(const char* key, int64_t lower, int64_t upper, const char* help) const {
    return uniform("UniformIntegerHyperparameter", key, py::int_(lower), py::int_(upper), help);
  }

  py::object uniform_float(const char* key, double lower, double upper, const char* help) const {
    return uniform("UniformFloatHyperparameter", key, py::float_(lower), py::float_(upper), help);
  }

  // The nine shared hyperparameters, in their fixed order.
  py::list shared(const TrainerHelp& help) const {
    py::list out;
    out.append(uniform_int("training_batch_size", 0, 4096, help.training_batch_size));
    out.append(uniform_int("gradient_accumulation_steps", 1, 1024, help.gradient_accumulation_steps));
    out.append(uniform_int("num_epochs", 0, 4096, help.num_epochs));
    out.append(uniform_float("validate_every_n_epoch", 0.0, 4096.0,
                             "Number of epochs between each round of validation and model checkpointing. If the value "
                             "is between 0 and 1, validation will be performed multiple times per epoch, e.g. 1/8 will "
                             "result in 8 validations per epoch."));
    out.append(uniform_float("learning_rate", 0.0, 1.0, help.learning_rate));
    out.append(module_.attr("Constant")("weight_decay", numbers_["weight_decay"]));
    out.append(module_.attr("Constant")("report_to", text_["report_to"]));
    out.append(module_.attr("Boolean")("use_cpu_offloading", py::arg("default") = false,
                                       py::arg("meta") = hyperparameter_meta(help.use_cpu_offloading)));
    py::list choices;
    for (const char* choice : {"AdamW8bit", "AdamW", "Adam"}) choices.append(py::str(choice));
    out.append(module_.attr("CategoricalHyperparameter")("optimizer", py::arg("choices") = choices,
                                                         py::arg("default_value") = text_["optimizer"],
                                                         py::arg("meta") = hyperparameter_meta(help.optimizer)));
    return out;
  }

 private:
  py::object uniform(const char* kind, const char* key, py::object lower, py::object upper, const char* help) const {
    return module_.attr(kind)(key, py::arg("lower") = lower, py::arg("upper") = upper,
                              py::arg("default_value") = numbers_[key], py::arg("meta") = hyperparameter_meta(help));
  }

  py::handle module_;
  py::dict text_, numbers_;
};

// Binds on `m` the classes the hyperparameters are made of.
inline void bind_hyperparameter_kinds(py::module_& m) {
  for (const char* kind : {"CategoricalHyperparameter", "Constant", "UniformFloatHyperparameter",
                           "UniformIntegerHyperparameter"})
    m.attr(kind) = plixa::bridge::import("ConfigSpace", kind);
  m.attr("Boolean") = plixa::bridge::import("plixa.config.hyperparameters", "Boolean");
}

}  // namespace plixa::recovery
