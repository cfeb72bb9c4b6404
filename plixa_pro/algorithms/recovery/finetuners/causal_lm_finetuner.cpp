// CausalLmFinetuner: retrains the parameters of a causal language model that a recoverer made
// trainable, with trl's supervised fine-tuning trainer, on the configuration's training data.
//
// The names this module uses from other modules (trl, datasets, ConfigSpace, the recovery
// utilities, the framework's logger) are bound on the module when it loads and looked up there at
// every use, as a Python module's globals are: a missing library fails the import, and a name
// replaced on the module (a test double) is the one the next call uses.
#include "plixa_bridge/bridge.hpp"
#include "plixa_pro/algorithms/frame.hpp"
#include "plixa_pro/algorithms/recovery/finetuners/run_checks.hpp"
#include "plixa_pro/algorithms/recovery/random_state.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

constexpr const char* kIncompatibleLog =
    "The dataset provided for recovery is not compatible. Accepted format include:\n"
    " - huggingface datasets with a text field,\n"
    " - huggingface datasets with an input_ids field,\n"
    " - (input, label) format for next token prediction.";

// The module itself, for its bound names (set at load, kept for the process like the module).
py::module_* self_module = nullptr;

py::object name(const char* attr) { return self_module->attr(attr); }

// A hyperparameter's meta, {"desc": help}, as the frame writes it.
constexpr auto& meta = plixa::algorithms::Hyperparameter::meta;

// The two members of a pair-valued result (split_defaults, the dataset formatting), whatever
// sequence type holds them.
std::pair<py::object, py::object> two_members(py::handle value, const char* what) {
  py::list members(py::iter(value));
  if (members.size() != 2)
    throw py::value_error(std::string(what) + " returned " + std::to_string(members.size()) +
                          " values, expected 2.");
  return {members[0], members[1]};
}

// The two tensors of a next-token pair: an element of exactly two entries, both tensors (not a
// mapping: a table row of two columns indexes by column name, not by position).
std::optional<std::pair<at::Tensor, at::Tensor>> pair_tensors(py::handle element) {
  if (py::isinstance(element, name("Mapping")) || py::isinstance<py::str>(element)) return std::nullopt;
  if (!py::hasattr(element, "__len__") || py::len(element) != 2) return std::nullopt;
  py::object data_input = element[py::int_(0)], label = element[py::int_(1)];
  if (!is_tensor(data_input) || !is_tensor(label)) return std::nullopt;
  return std::make_pair(data_input.cast<at::Tensor>(), label.cast<at::Tensor>());
}

// Whether `label` is `data_input` advanced by one position: data_input[1:] equals label[:-1]
// element by element. Pairs whose advanced slices differ in shape are not next-token pairs.
bool advanced_by_one(const at::Tensor& data_input, const at::Tensor& label) {
  if (data_input.dim() == 0 || label.dim() == 0) return false;
  at::Tensor following = data_input.slice(0, 1);
  at::Tensor preceding = label.slice(0, 0, std::max<int64_t>(label.size(0) - 1, 0));
  if (following.sizes() != preceding.sizes()) return false;
  return at::all(following.eq(preceding)).item<bool>();
}

// One training record of a next-token pair: the input followed by the label's last token, and an
// attention mask of ones.
py::dict pair_record(py::handle element, int64_t idx) {
  if (py::isinstance(element, name("Mapping")) || !py::hasattr(element, "__len__"))
    throw py::value_error("Element " + std::to_string(idx) + " of the dataset is not an (input, label) pair.");
  size_t entries = py::len(element);
  if (entries != 2)
    throw py::value_error("Element " + std::to_string(idx) + " of the dataset has " + std::to_string(entries) +
                          " entries, expected an (input, label) pair.");
  py::object data_input = element[py::int_(0)], label = element[py::int_(1)];
  at::Tensor input_tensor = tensor_arg(data_input, "data_input");
  at::Tensor label_tensor = tensor_arg(label, "label");
  if (label_tensor.dim() == 0 || label_tensor.size(-1) == 0)
    throw py::value_error("Element " + std::to_string(idx) + " of the dataset has an empty label.");
  at::Tensor input_ids = at::cat({input_tensor, label_tensor.narrow(-1, label_tensor.size(-1) - 1, 1)});
  py::dict record;
  record["input_ids"] = py::cast(input_ids);
  record["attention_mask"] = py::cast(at::ones_like(input_ids));
  return record;
}

// The forms of training data the SFT trainer is given.
enum class Form { kTokenizedTable, kTextTable, kNextTokenPairs, kUnusable };

// The dataset's form, decided without converting anything: a table by its columns, other data by its
// element 0 (the records builder converts the others without a test).
Form dataset_form(py::handle dataset, const py::str& text_field) {
  if (py::hasattr(dataset, "column_names")) {
    py::list column_names(dataset.attr("column_names"));
    if (column_names.contains(py::str("input_ids"))) return Form::kTokenizedTable;
    if (column_names.contains(text_field)) return Form::kTextTable;
  }
  if (py::len(dataset) > 0) {
    if (auto pair = pair_tensors(dataset[py::int_(0)]); pair && advanced_by_one(pair->first, pair->second))
      return Form::kNextTokenPairs;
  }
  return Form::kUnusable;
}

// The ValueError, after the logged list of accepted forms, for a dataset of no form the trainer takes.
[[noreturn]] void refuse_dataset(py::handle dataset, const py::str& text_field) {
  name("plixa_logger").attr("error")(kIncompatibleLog);
  throw py::value_error("Expected a dataset with text or input_ids fields for LoRA recovery but got: " +
                        py::str(dataset).cast<std::string>() + ". A table needs an 'input_ids' column or the text " +
                        "column that dataset_text_field names ('" + text_field.cast<std::string>() + "').");
}

// The dataset's form (tokenized table, text table, next-token pairs), or a ValueError after the
// logged list of accepted forms.
py::tuple format_dataset(py::object dataset, const py::str& text_field) {
  switch (dataset_form(dataset, text_field)) {
    case Form::kTokenizedTable: {
      py::list removed;
      for (py::handle column : py::list(dataset.attr("column_names")))
        if (!column.equal(text_field) && !column.equal(py::str("input_ids"))) removed.append(column);
      return py::make_tuple(dataset.attr("remove_columns")(removed), py::none());
    }
    case Form::kTextTable: {
      py::list removed;
      for (py::handle column : py::list(dataset.attr("column_names")))
        if (!column.equal(text_field)) removed.append(column);
      return py::make_tuple(dataset.attr("remove_columns")(removed), text_field);
    }
    case Form::kNextTokenPairs: {
      // The records builder is an object holding the dataset (not a plain native function), so the
      // datasets library's cache key, a hash of the generator, covers the data: two different pair
      // datasets never share a cached table.
      py::object records = name("_NextTokenRecords")(dataset);
      return py::make_tuple(name("Dataset").attr("from_generator")(records), py::none());
    }
    case Form::kUnusable:
      break;
  }
  refuse_dataset(dataset, text_field);
}

// Refuses (ValueError) a `report_to` naming a logging backend that is not installed: the trainer would
// fail on it only when it is built, after the recoverer changed the model. 'none' and 'all' (whatever
// is installed) are always fine.
void check_report_to(py::handle report_to) {
  if (report_to.is_none()) return;
  py::list requested;
  if (py::isinstance<py::str>(report_to)) requested.append(report_to);
  else
    for (py::handle entry : report_to) requested.append(entry);
  py::list installed(name("get_available_reporting_integrations")());
  std::string missing;
  for (py::handle entry : requested) {
    std::string backend = exact_str(entry, "report_to");
    if (backend == "none" || backend == "all" || installed.contains(entry)) continue;
    missing += (missing.empty() ? "'" : ", '") + backend + "'";
  }
  if (missing.empty()) return;
  std::string available;
  for (py::handle entry : installed) available += (available.empty() ? "'" : ", '") + py::str(entry).cast<std::string>() + "'";
  throw py::value_error("report_to names " + missing + ", a logging backend that is not installed (installed: " +
                        (available.empty() ? std::string("none") : available) +
                        "); set report_to to 'none' or install the backend.");
}

// The trainer's optimizer name for the configured optimizer.
const char* trainer_optimizer(py::handle optimizer) {
  if (optimizer.equal(py::str("AdamW8bit"))) return "adamw_bnb_8bit";
  if (optimizer.equal(py::str("PagedAdamW8bit"))) return "paged_adamw_8bit";
  return "adamw_torch";
}

// Trainable half-precision parameters, held in float32 while the trainer runs: fp16 mixed
// precision unscales gradients and refuses float16 ones ("Attempting to unscale FP16 gradients"),
// and without it AdamW's float16 state underflows to NaN weights. The final cast of `finetune`
// brings them back to the model's type; `restore` does so after a failed run. The frozen float16
// weights then meet float32 activations of the trainable ones: on an accelerator the trainer's
// autocast computes each operation in one type, on the CPU (where it has none for float16)
// `finetune` runs the training under torch's CPU autocast to float16.
class HalfPrecisionTrainables {
 public:
  explicit HalfPrecisionTrainables(py::handle model) {
    py::object half = name("torch").attr("float16"), single = name("torch").attr("float32");
    for (py::handle parameter : model.attr("parameters")()) {
      if (!parameter.attr("requires_grad").cast<bool>() || !py::object(parameter.attr("dtype")).equal(half)) continue;
      py::object p = py::reinterpret_borrow<py::object>(parameter);
      // a gradient left from before would no longer match the parameter; the trainer zeroes
      // gradients before its first step anyway
      p.attr("grad") = py::none();
      p.attr("data") = p.attr("data").attr("to")(single);
      held_.push_back(std::move(p));
    }
  }

  void restore() {
    py::object half = name("torch").attr("float16");
    for (py::object& p : held_) {
      p.attr("grad") = py::none();
      p.attr("data") = p.attr("data").attr("to")(half);
    }
    held_.clear();
  }

 private:
  std::vector<py::object> held_;
};

// What the trainer sets on the model for training and leaves there: gradient checkpointing, a forward
// hook on the input embeddings that makes their output require grad (for checkpointed blocks), and
// `config.use_cache` off. Each is recorded before the run and `undo` puts it back, so that the model
// infers as before: logits without grad once its parameters are frozen, no hook that cannot be
// pickled, its key-value cache.
class TrainingLeftovers {
 public:
  explicit TrainingLeftovers(py::handle model) : model_(py::reinterpret_borrow<py::object>(model)) {
    // a peft wrapper's attributes are those of the transformers model inside
    base_ = py::hasattr(model, "get_base_model") ? py::object(model.attr("get_base_model")()) : model_;
    checkpointing_ = truth(py::getattr(base_, "is_gradient_checkpointing", py::bool_(false)));
    input_grads_ = truth(py::getattr(base_, "_require_grads_hooks", py::list()));
    config_ = py::getattr(base_, "config", py::none());
    if (!config_.is_none() && py::hasattr(config_, "use_cache")) use_cache_ = config_.attr("use_cache");
    for (py::handle module : model.attr("modules")()) {
      py::set keys(module.attr("_forward_hooks").attr("keys")());
      hooks_.emplace_back(py::reinterpret_borrow<py::object>(module), keys);
    }
  }

  void undo() {
    if (!checkpointing_ && truth(py::getattr(base_, "is_gradient_checkpointing", py::bool_(false))))
      base_.attr("gradient_checkpointing_disable")();
    if (!input_grads_ && py::hasattr(base_, "disable_input_require_grads")) base_.attr("disable_input_require_grads")();
    if (use_cache_) config_.attr("use_cache") = *use_cache_;
    // Hooks added during the run that the calls above did not take off (an input-grad hook registered
    // twice keeps only the second in the model's list), removed as their handles would remove them.
    for (auto& [module, before] : hooks_) {
      py::object hooks = module.attr("_forward_hooks");
      for (py::handle key : new_list(hooks.attr("keys")())) {
        if (before.contains(key)) continue;
        for (const char* table : {"_forward_hooks", "_forward_hooks_with_kwargs", "_forward_hooks_always_called"}) {
          py::object entries = py::getattr(module, table, py::none());
          if (!entries.is_none()) entries.attr("pop")(key, py::none());
        }
      }
    }
  }

 private:
  py::object model_, base_, config_;
  bool checkpointing_ = false, input_grads_ = false;
  std::optional<py::object> use_cache_;
  std::vector<std::pair<py::object, py::set>> hooks_;
};

// A fresh folder for the trainer's output beside the cache directory, named like it plus a random
// suffix (a relative cache directory is taken under the system's temporary directory, as mkdtemp
// would place it). A missing parent is created, as the image fine-tuner creates its folders; the
// cache directory itself is not.
py::object trainer_folder_target(py::handle cache_dir) {
  return name("Path")(name("tempfile").attr("gettempdir")()) / py::str(cache_dir);
}

py::object trainer_folder(py::handle cache_dir) {
  py::object target = trainer_folder_target(cache_dir);
  py::object parent = target.attr("parent");
  parent.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  return name("tempfile").attr("mkdtemp")(py::arg("prefix") = py::str(target.attr("name")),
                                          py::arg("dir") = py::str(parent));
}

// The text column of a text table must hold text: the trainer reads each row's text as a string (and
// fails on another value in words of its own). A table that declares its column types is asked for the
// column's type, other data for the column's first value.
void check_text_column(py::handle dataset, const py::str& text_field) {
  py::object features = py::getattr(dataset, "features", py::none());
  std::string field = text_field.cast<std::string>();
  if (!features.is_none() && truth(features.attr("__contains__")(text_field))) {
    py::object feature = features[text_field];
    py::object dtype = py::getattr(feature, "dtype", py::none());
    if (dtype.equal(py::str("string")) || dtype.equal(py::str("large_string"))) return;
    throw py::value_error("The column '" + field + "' that dataset_text_field names holds " +
                          py::repr(feature).cast<std::string>() +
                          " values, not text: the trainer reads the text of each row as a string. Name a column of "
                          "strings in dataset_text_field, or give an 'input_ids' column of token ids.");
  }
  if (!py::hasattr(dataset, "__len__") || py::len(dataset) == 0) return;
  py::object value = dataset[py::int_(0)][text_field];
  if (py::isinstance<py::str>(value)) return;
  throw py::value_error("The column '" + field + "' that dataset_text_field names holds " + type_name(value) +
                        " values (row 0: " + py::repr(value).cast<std::string>() +
                        "), not text: the trainer reads the text of each row as a string. Name a column of strings "
                        "in dataset_text_field, or give an 'input_ids' column of token ids.");
}

// trl's trainer takes a bfloat16 model only where an accelerator computes in bfloat16 (its training
// arguments refuse it otherwise, since nothing here asks for training on the CPU): the same test as
// theirs, asked before the model changes.
void check_precision(py::handle model) {
  py::object dtype = name("get_dtype")(model);
  if (!dtype.equal(name("torch").attr("bfloat16"))) return;
  if (truth(name("is_torch_bf16_gpu_available")()) || truth(name("is_torch_xla_available")())) return;
  throw py::value_error("The language model is in torch.bfloat16, which the trainer trains only on an accelerator "
                        "that computes in bfloat16, and there is none here: training would run on the CPU. Cast the "
                        "model to torch.float32 (or torch.float16) to recover it on the CPU.");
}

// What training needs of the model, the configuration and its data, refused before the recoverer changes
// the model: training data of a form the trainer takes, not empty, a text column of text, a logging
// backend that is installed, a precision the trainer runs in here, and a folder beside the cache
// directory that the run can make its trainer folder in.
void check_finetune_config(py::handle model, py::handle config) {
  check_report_to(config[py::str("report_to")]);
  py::str text_field(exact_str(config[py::str("dataset_text_field")], "dataset_text_field"));
  py::object data = py::getattr(config, "data", py::none());
  if (!data.is_none()) plixa::recovery::refuse_empty_set(data, "train_ds", "Recovery", "a training set to learn from");
  // a DataLoader is only built here, never iterated: nothing is drawn, nothing converted or cached
  py::object dataset = config.attr("train_dataloader")().attr("dataset");
  Form form = dataset_form(dataset, text_field);
  if (form == Form::kUnusable) refuse_dataset(dataset, text_field);
  if (form == Form::kTextTable) check_text_column(dataset, text_field);
  check_precision(model);
  py::object cache_dir = plixa::recovery::named_cache_dir(config);
  if (cache_dir.is_none() && !py::hasattr(config, "_cache_dir")) cache_dir = config[py::str("cache_dir")];
  if (!cache_dir.is_none())
    plixa::recovery::check_writable_folder(trainer_folder_target(cache_dir).attr("parent"),
                                           "The folder of the trainer's files beside cache_dir,");
}

// Whether the model's parameters are on the CPU, where the trainer has no float16 autocast.
bool on_cpu(py::handle model) {
  for (py::handle parameter : model.attr("parameters")())
    return py::str(parameter.attr("device").attr("type")).cast<std::string>() == "cpu";
  return true;
}

void remove_tree(py::handle path, bool quietly) {
  py::object rmtree = name("shutil").attr("rmtree");
  if (quietly) rmtree(path, py::arg("ignore_errors") = true);
  else rmtree(path);
}

py::object finetune(Call& c) {
  py::object cls = c.self(), model = c["model"], config = c["whittle_config"];
  py::object seed = c["seed"], recoverer = c["recoverer"], report = c["report_every_n_samples"];
  exact_int(seed, "seed");
  std::string recoverer_name = exact_str(recoverer, "recoverer");
  if (!report.is_none()) exact_int(report, "report_every_n_samples");

  py::object dtype = name("get_dtype")(model);
  py::object train_loader = config.attr("train_dataloader")();
  py::object text_field = config[py::str("dataset_text_field")];
  auto [dataset, dataset_text_field] = two_members(
      cls.attr("_format_dataset_for_causal_lm")(train_loader.attr("dataset"), text_field),
      "_format_dataset_for_causal_lm");
  const char* optim = trainer_optimizer(config[py::str("optimizer")]);
  model.attr("train")();

  py::object logging_steps = report;
  if (logging_steps.is_none()) logging_steps = py::int_(std::max<size_t>(py::len(dataset) / 8, 1));

  // Only this very path is removed afterwards.
  py::object temp_dir = trainer_folder(config[py::str("cache_dir")]);
  py::object trainer;
  std::optional<HalfPrecisionTrainables> held;
  TrainingLeftovers leftovers(model);
  py::object torch = name("torch");
  bool float16 = dtype.equal(torch.attr("float16"));
  try {
    // The trainer seeds torch, numpy and `random` with `seed` (and draws from them): the caller's
    // random state is put back afterwards, also when training fails.
    plixa::recovery::with_isolated_random_state([&] {
      py::list target_modules;
      target_modules.append(py::str("lora"));
      py::object training_args = name("SFTConfig")(
          py::arg("dataset_text_field") = dataset_text_field, py::arg("optim_target_modules") = target_modules,
          py::arg("per_device_train_batch_size") = config[py::str("training_batch_size")],
          py::arg("gradient_accumulation_steps") = config[py::str("gradient_accumulation_steps")],
          py::arg("warmup_steps") = 100, py::arg("num_train_epochs") = config[py::str("num_epochs")],
          py::arg("learning_rate") = config[py::str("learning_rate")], py::arg("lr_scheduler_type") = "cosine",
          py::arg("weight_decay") = 0.01, py::arg("fp16") = float16,
          py::arg("bf16") = dtype.equal(torch.attr("bfloat16")), py::arg("optim") = optim,
          py::arg("logging_strategy") = "steps", py::arg("logging_steps") = logging_steps,
          py::arg("disable_tqdm") = false, py::arg("report_to") = config[py::str("report_to")],
          py::arg("run_name") = "Recovery-" + recoverer_name, py::arg("output_dir") = temp_dir,
          py::arg("seed") = seed);
      held.emplace(model);
      trainer = name("SFTTrainer")(py::arg("model") = model, py::arg("train_dataset") = dataset,
                                   py::arg("processing_class") = config.attr("tokenizer"),
                                   py::arg("args") = training_args);
      if (float16 && on_cpu(trainer.attr("model"))) {
        with_context(torch.attr("autocast")("cpu", py::arg("dtype") = torch.attr("float16")),
                     [&] { trainer.attr("train")(); });
      } else {
        trainer.attr("train")();
      }
    });
  } catch (...) {
    // the trainer's own error goes out unchanged: neither putting the parameters back nor removing
    // the directory may replace it
    try {
      if (held) held->restore();
    } catch (py::error_already_set&) {
    }
    try {
      leftovers.undo();
    } catch (py::error_already_set&) {
    }
    try {
      remove_tree(temp_dir, true);
    } catch (py::error_already_set&) {
    }
    throw;
  }
  remove_tree(temp_dir, false);

  leftovers.undo();
  py::object trained = trainer.attr("accelerator").attr("unwrap_model")(trainer.attr("model"));
  trained.attr("eval")();
  return trained.attr("to")(py::arg("dtype") = dtype);
}

py::list hyperparameters(Call& c) {
  py::dict defaults;
  defaults["training_batch_size"] = py::int_(1);
  defaults["gradient_accumulation_steps"] = py::int_(1);
  defaults["num_epochs"] = py::float_(1.0);
  defaults["learning_rate"] = py::float_(2e-4);
  defaults["dataset_text_field"] = py::str("text");
  defaults["report_to"] = py::str("none");
  defaults["optimizer"] = py::str("AdamW8bit");
  py::object Real = name("Real");
  for (auto item : c.var_kwargs()) {
    std::string key = py::str(item.first);
    py::handle value = item.second;
    // a default of the wrong kind would otherwise land on the wrong side of split_defaults and
    // surface as a missing key
    bool numeric = key == "training_batch_size" || key == "gradient_accumulation_steps" || key == "num_epochs" ||
                   key == "learning_rate";
    bool text = key == "dataset_text_field" || key == "report_to" || key == "optimizer";
    if (numeric && (!py::isinstance(value, Real) || py::isinstance<py::bool_>(value)))
      raise_type(key, "a number", value);
    if (text && !py::isinstance<py::str>(value)) raise_type(key, "str", value);
    defaults[item.first] = value;
  }
  auto [string_defaults, numeric_defaults] = two_members(name("split_defaults")(defaults), "split_defaults");

  py::object Integer = name("UniformIntegerHyperparameter"), Float = name("UniformFloatHyperparameter");
  py::object Categorical = name("CategoricalHyperparameter");
  py::list out;
  out.append(Integer("training_batch_size", py::arg("lower") = 1, py::arg("upper") = 4096,
                     py::arg("default_value") = numeric_defaults["training_batch_size"],
                     py::arg("meta") = meta("Batch size for finetuning.")));
  out.append(Integer("gradient_accumulation_steps", py::arg("lower") = 1, py::arg("upper") = 1024,
                     py::arg("default_value") = numeric_defaults["gradient_accumulation_steps"],
                     py::arg("meta") = meta("Number of gradient accumulation steps for finetuning.")));
  out.append(Float("num_epochs", py::arg("lower") = 0.0, py::arg("upper") = 4096.0,
                   py::arg("default_value") = numeric_defaults["num_epochs"],
                   py::arg("meta") = meta("Number of epochs for finetuning.")));
  out.append(Float("learning_rate", py::arg("lower") = 0.0, py::arg("upper") = 1.0,
                   py::arg("default_value") = numeric_defaults["learning_rate"],
                   py::arg("meta") = meta("Learning rate for finetuning.")));
  out.append(name("Constant")("dataset_text_field", string_defaults["dataset_text_field"]));
  out.append(Categorical("report_to", py::arg("choices") = py::make_tuple("none", "wandb", "tensorboard"),
                         py::arg("default_value") = string_defaults["report_to"],
                         py::arg("meta") = meta("Where to report the finetuning results.")));
  out.append(Categorical("optimizer", py::arg("choices") = py::make_tuple("AdamW", "AdamW8bit", "PagedAdamW8bit"),
                         py::arg("default_value") = string_defaults["optimizer"],
                         py::arg("meta") = meta("Which optimizer to use for finetuning.")));
  return out;
}

}  // namespace

PLIXA_MODULE(causal_lm_finetuner, m) {
  m.doc() = "CausalLmFinetuner: trains a causal language model's trainable parameters with trl's SFT trainer.";
  self_module = new py::module_(m);
  m.attr("torch") = py::module_::import("torch");
  m.attr("tempfile") = py::module_::import("tempfile");
  m.attr("Path") = import("pathlib", "Path");
  m.attr("shutil") = py::module_::import("shutil");
  m.attr("Mapping") = import("collections.abc", "Mapping");
  m.attr("Real") = import("numbers", "Real");
  for (const char* kind :
       {"UniformIntegerHyperparameter", "UniformFloatHyperparameter", "CategoricalHyperparameter", "Constant"})
    m.attr(kind) = import("ConfigSpace", kind);
  m.attr("Dataset") = import("datasets", "Dataset");
  m.attr("SFTConfig") = import("trl", "SFTConfig");
  m.attr("SFTTrainer") = import("trl", "SFTTrainer");
  m.attr("is_torch_bf16_gpu_available") = import("transformers.utils", "is_torch_bf16_gpu_available");
  m.attr("is_torch_xla_available") = import("transformers.utils", "is_torch_xla_available");
  m.attr("get_available_reporting_integrations") =
      import("transformers.integrations", "get_available_reporting_integrations");
  m.attr("plixa_logger") = import("plixa.logging", "plixa_logger");
  m.attr("get_dtype") = import("plixa_pro.algorithms.recovery.utils", "get_dtype");
  // the recovery utilities also hold the random-state guard the trainer runs in
  m.attr("split_defaults") = import("plixa_pro.algorithms.recovery.utils", "split_defaults");
  py::object PlixaFinetuner = import("plixa_pro.algorithms.recovery.finetuners", "PlixaFinetuner");

  // The records of a next-token pair dataset, one per element, for the datasets library's
  // from_generator: calling the object starts a fresh pass over the dataset.
  ClassBuilder iterator(m, "_NextTokenRecordIterator", {}, py::object(),
                        "One pass over a next-token pair dataset, yielding its training records.");
  iterator.def("__init__", "(self, dataset)", "A pass over `dataset` from its first element.", [](Call& c) {
    py::object self = c.self(), dataset = c["dataset"];
    self.attr("dataset") = dataset;
    self.attr("length") = py::int_(py::len(dataset));
    self.attr("index") = py::int_(0);
  });
  iterator.def("__iter__", "(self)", [](Call& c) { return c.self(); });
  iterator.def("__next__", "(self)", "The record of the next element: input_ids and attention_mask.", [](Call& c) {
    py::object self = c.self();
    int64_t idx = self.attr("index").cast<int64_t>();
    if (idx >= self.attr("length").cast<int64_t>()) throw py::stop_iteration();
    self.attr("index") = py::int_(idx + 1);
    return py::object(pair_record(self.attr("dataset")[py::int_(idx)], idx));
  });
  iterator.finish();

  ClassBuilder records(m, "_NextTokenRecords", {}, py::object(),
                       "Generator of the training records of a next-token pair dataset: each element (input, "
                       "label) becomes input_ids, the input followed by the label's last token, and an "
                       "attention_mask of ones.");
  records.def("__init__", "(self, dataset)", "The records of `dataset`, an indexable sequence of pairs.",
              [](Call& c) { c.self().attr("dataset") = c["dataset"]; });
  records.def("__call__", "(self)", "A fresh pass over the records.",
              [](Call& c) { return name("_NextTokenRecordIterator")(c.self().attr("dataset")); });
  records.finish();

  ClassBuilder finetuner(m, "CausalLmFinetuner", {PlixaFinetuner}, py::object(), "Finetuner for text-to-text models.");
  finetuner.def_classmethod(
      "get_hyperparameters", "(cls, **override_defaults)",
      "The fine-tuner's seven hyperparameters: training_batch_size, gradient_accumulation_steps, num_epochs, "
      "learning_rate, dataset_text_field, report_to and optimizer. A keyword named like one of them replaces its "
      "default; ranges, choices and help texts stay.",
      [](Call& c) { return hyperparameters(c); });
  finetuner.def_classmethod(
      "check_config", "(cls, model, whittle_config)",
      "Refuses (ValueError) what training cannot run with: training data of no form the trainer takes (a table "
      "without an 'input_ids' column or the column dataset_text_field names, other data that are no next-token "
      "pairs), an empty training set, a text column that does not hold strings, a report_to naming a logging "
      "backend that is not installed, a bfloat16 model where no accelerator computes in bfloat16, and a "
      "cache_dir beside which the trainer's folder cannot be made or written (a file in its path, a read-only "
      "file system). The recoverer asks before it changes the model.",
      [](Call& c) { check_finetune_config(c["model"], c["whittle_config"]); });
  finetuner.def_classmethod(
      "finetune", "(cls, model, whittle_config, seed, recoverer, report_every_n_samples=None)",
      "Train the trainable parameters of the causal language model `model` with trl's SFTTrainer on the "
      "training data of `whittle_config` (a tokenized table, a text table or (input, label) next-token pairs), "
      "with its hyperparameters, its tokenizer and a temporary output directory beside its cache directory (its "
      "parent created when missing) that is removed afterwards. `seed` seeds the trainer, leaving the process "
      "random state as it was; `recoverer` names the run ('Recovery-<recoverer>'), `report_every_n_samples` is "
      "the logging interval in steps (default: an eighth of the dataset, at least 1). A float16 model trains its "
      "trainable parameters in float32. Returns the trained model in evaluation mode, cast back to its "
      "floating-point type, without the gradient checkpointing, input-grad hook and use_cache setting the "
      "trainer gave it.",
      [](Call& c) { return finetune(c); });
  finetuner.attr(
      "_format_dataset_for_causal_lm",
      py::module_::import("builtins")
          .attr("staticmethod")(plixa::bridge::detail::native_function(
              "_format_dataset_for_causal_lm", "CausalLmFinetuner._format_dataset_for_causal_lm",
              "(dataset, text_field)",
              "The training dataset in a form the SFT trainer takes, and its text field: a table with an "
              "'input_ids' column keeps it and `text_field` (text field None); a table with `text_field` keeps "
              "only that column (text field `text_field`); a sequence whose first element is an (input, label) "
              "pair of token tensors, the label the input advanced by one position, becomes a table of "
              "input_ids and attention_mask (text field None). Anything else: ValueError.",
              plixa::bridge::detail::method([](Call& c) {
                py::str text_field(exact_str(c["text_field"], "text_field"));
                return format_dataset(c["dataset"], text_field);
              }),
              m.attr("__name__"))));
  finetuner.finish();
}
