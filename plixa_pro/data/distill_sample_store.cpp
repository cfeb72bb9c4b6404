// Recorded teacher trajectories for distillation: the recorder of a pipeline's denoiser calls
// (InternalStateCollectionHelper), the sample files it leads to, the dataset that serves them
// (DiffusionDistillationDataset) and the data module that records and serves them
// (DiffusionDistillationDataModule).
//
// A recording folder may be shared. Sample files and parameters.json are written through a new file
// that mkstemp makes beside them and that then replaces them (replace_file.hpp): a link planted under
// any name there is never written through, and an interrupted write never leaves a file that a resumed
// recording would take as done. A link at a subset folder would put every sample where it points, so
// it is refused before anything is written. Samples are read with weights_only=True and onto the CPU,
// since a pickle runs code, and a file that cannot be read so is refused in this module's own words.

// The names this module uses from other modules are bound on the module and looked up there at
// every use, as a Python module's imports are, so a test double set on the module is the one used.
#include "plixa_bridge/bridge.hpp"
#include "plixa_pro/algorithms/recovery/random_state.hpp"
#include "plixa_pro/replace_file.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

py::module_* self_module = nullptr;

py::object name(const char* attribute) { return self_module->attr(attribute); }

constexpr const char* kSubsets[] = {"train", "val", "test"};

py::object random_seed(py::handle generator) { return plixa::recovery::draw_seed(name("torch"), generator); }

void save_sample(py::handle file, py::handle record) {
  plixa::files::replace_file(file, [&](py::handle handle) { name("torch").attr("save")(record, handle); });
}

void write_parameters(py::handle file, py::handle parameters) {
  // Rendered before anything is opened, so parameters the JSON writer refuses leave the file as it was.
  py::object text = name("json").attr("dumps")(parameters);
  plixa::files::replace_file(file, [&](py::handle handle) { handle.attr("write")(text); }, /*text=*/true);
}

[[noreturn]] void bad_sample(py::handle file, const std::string& what) {
  throw py::value_error("Sample file " + py::str(file).cast<std::string>() + " " + what + ".");
}

// The record of a sample file: a dict with caption (str), inputs and outputs (tensors), seed (int).
// With `mmap` the tensors stay in the file until read, for a look at their shapes only.
py::dict load_sample(py::handle file, bool mmap = false) {
  py::object data;
  try {
    data = name("torch").attr("load")(file, py::arg("weights_only") = true, py::arg("map_location") = "cpu",
                                      py::arg("mmap") = mmap);
  } catch (py::error_already_set& e) {
    // torch's messages for such files advise loading without weights_only, which would run whatever
    // the file holds: say what is wrong with the file and how to get a good one instead
    if (e.matches(name("pickle").attr("UnpicklingError")))
      bad_sample(file, "could only be read by running code it names (it holds objects other than tensors and "
                       "plain values, or is not a file of torch.save), so it is not loaded; delete it and resume the "
                       "recording to record it again");
    if (e.matches(PyExc_OSError) || !e.matches(PyExc_Exception)) throw;  // they name the file themselves
    bad_sample(file, "is not a whole file written by torch.save (empty, cut short or of another format); delete it "
                     "and resume the recording to record it again");
  }
  if (!py::isinstance<py::dict>(data)) bad_sample(file, "does not hold a dict but a " + type_name(data));
  py::dict record = py::reinterpret_borrow<py::dict>(data);
  for (const char* key : {"caption", "inputs", "outputs", "seed"})
    if (!record.contains(key)) bad_sample(file, std::string("has no entry '") + key + "'");
  if (!py::isinstance<py::str>(record["caption"])) bad_sample(file, "holds a caption that is not a str");
  if (!is_tensor(record["inputs"])) bad_sample(file, "holds inputs that are not a tensor");
  if (!is_tensor(record["outputs"])) bad_sample(file, "holds outputs that are not a tensor");
  py::object seed = record["seed"];
  if (!py::isinstance<py::int_>(seed) || py::isinstance<py::bool_>(seed)) bad_sample(file, "holds a seed that is not an int");
  return record;
}

// ---- InternalStateCollectionHelper ----------------------------------------------------------------

py::object record_call(Call& c) {
  py::object self = c.self();
  const py::tuple& args = c.var_args();
  const py::dict& kwargs = c.var_kwargs();
  py::object latent = self.attr("latent_extractor_fn")(args, kwargs);
  self.attr("inputs").attr("append")(latent);
  py::object output = call_with(self.attr("original_forward"), args, kwargs);
  bool by_key = false;
  if (kwargs.contains("return_dict")) by_key = py::bool_(kwargs["return_dict"]);
  py::object chosen = by_key ? py::object(output[py::str("sample")]) : py::object(output[py::int_(0)]);
  self.attr("outputs").attr("append")(chosen);
  return output;
}

void build_helper(py::module_& m) {
  ClassBuilder helper(m, "InternalStateCollectionHelper", {}, py::object(),
                      "Records, for one pipeline run at a time, the latent entering and the latent leaving the "
                      "pipeline's denoiser at every call: enable() wraps the denoiser's forward, new_sample() empties "
                      "the record, get_sample() stacks it into (inputs, outputs), disable() puts forward back.");
  helper.def("__init__", "(self, pipeline)",
             "Finds the pipeline's denoiser and the extractor of its latent argument and keeps the denoiser's "
             "forward; records nothing until enable().",
             [](Call& c) {
               py::object self = c.self();
               py::tuple found = py::tuple(name("get_denoiser_attr")(c["pipeline"]));
               if (py::len(found) != 2) throw py::value_error("get_denoiser_attr must return a pair.");
               py::object denoiser = found[0];
               if (denoiser.is_none()) throw py::value_error("Could not find a denoiser in the pipeline.");
               self.attr("denoiser") = denoiser;
               self.attr("latent_extractor_fn") = name("get_latent_extractor_fn")(c["pipeline"]);
               self.attr("original_forward") = denoiser.attr("forward");
               self.attr("inputs") = py::list();
               self.attr("outputs") = py::list();
             });
  helper.def("_record", "(self, *args, **kwargs)",
             "The recording forward: records the call's latent argument and latent output around the kept forward.",
             record_call);
  helper.def("enable", "(self)", "Installs the recording wrapper as the denoiser's forward.", [](Call& c) {
    py::object self = c.self();
    py::object denoiser = self.attr("denoiser");
    denoiser.attr("forward") = wrap_callable(self.attr("_record"), denoiser.attr("forward"));
  });
  helper.def("new_sample", "(self)",
             "Reset the state of the forward hook before calling the pipeline, must be called before each new sample.",
             [](Call& c) {
               py::object self = c.self();
               self.attr("inputs") = py::list();
               self.attr("outputs") = py::list();
             });
  helper.def("get_sample", "(self)",
             "The record since the last new_sample() as (inputs, outputs), each stacked along a new first "
             "dimension, one row per denoiser call.",
             [](Call& c) {
               py::object self = c.self();
               py::object stack = name("torch").attr("stack");
               py::object inputs = stack(self.attr("inputs"), py::arg("dim") = 0);
               py::object outputs = stack(self.attr("outputs"), py::arg("dim") = 0);
               return py::make_tuple(inputs, outputs);
             });
  helper.def("disable", "(self)", "Puts the denoiser's kept forward back.", [](Call& c) {
    py::object self = c.self();
    self.attr("denoiser").attr("forward") = self.attr("original_forward");
  });
  helper.finish();
}

// ---- DiffusionDistillationDataset -----------------------------------------------------------------

void build_dataset(py::module_& m) {
  ClassBuilder dataset(m, "DiffusionDistillationDataset", {import("torch.utils.data", "Dataset")}, py::object(),
                       "The recorded samples of one subset folder: item i is (caption, inputs, outputs, seed) of the "
                       "file filenames[i]; collate_fn joins items into (captions, inputs, outputs, seeds) batches.");
  dataset.def("__init__", "(self, path, filenames=None)",
              "A dataset over the sample files `filenames` (a list of names) in the folder `path`; None lists every "
              "entry of the folder.",
              [](Call& c) {
                py::object self = c.self();
                py::object filenames = c["filenames"];
                if (!filenames.is_none() && !is_exact_list(filenames))
                  raise_type("filenames", "list", filenames);
                py::object path = c["path"];
                self.attr("path") = path;
                if (filenames.is_none()) {
                  py::list names;
                  for (py::handle entry : name("Path")(path).attr("iterdir")()) names.append(entry.attr("name"));
                  filenames = names;
                }
                self.attr("filenames") = filenames;
              });
  dataset.def("__len__", "(self)", "The number of sample files.",
              [](Call& c) { return py::len(c.self().attr("filenames")); });
  dataset.def("__getitem__", "(self, idx)",
              "(caption, inputs, outputs, seed) of the sample file at position idx, loaded onto the CPU.",
              [](Call& c) {
                py::object self = c.self();
                py::object idx = c["idx"];
                exact_int(idx, "idx");
                py::object filename = self.attr("filenames")[idx];
                py::object file = name("Path")(self.attr("path")) / filename;
                py::dict record = load_sample(file);
                return py::make_tuple(record["caption"], record["inputs"], record["outputs"], record["seed"]);
              });
  py::object collate = plixa::bridge::detail::native_function(
      "collate_fn", "DiffusionDistillationDataset.collate_fn", "(samples)",
      "Joins items into (captions, inputs stacked on a new first dimension, outputs likewise, seeds).",
      plixa::bridge::detail::method([](Call& c) {
        py::object samples = c["samples"];
        if (!is_exact_list(samples)) raise_type("samples", "list", samples);
        py::list captions, inputs, outputs, seeds;
        for (py::handle sample : samples) {
          captions.append(sample[py::int_(0)]);
          inputs.append(sample[py::int_(1)]);
          outputs.append(sample[py::int_(2)]);
          seeds.append(sample[py::int_(3)]);
        }
        py::object stack = name("torch").attr("stack");
        return py::make_tuple(captions, stack(inputs, py::arg("dim") = 0), stack(outputs, py::arg("dim") = 0), seeds);
      }),
      m.attr("__name__"));
  dataset.attr("collate_fn", import("builtins", "staticmethod")(collate));
  dataset.finish();
}

// ---- DiffusionDistillationDataModule --------------------------------------------------------------

py::object seeded_generator(py::handle seed) {
  py::object generator = name("torch").attr("Generator")();
  generator.attr("manual_seed")(seed);
  return generator;
}

bool is_exact_int(py::handle value) { return py::type::handle_of(value).is(name("int")); }

// Whether a subset folder under `save_path` already holds a sample file.
bool holds_samples(py::handle save_path) {
  for (const char* subset : kSubsets) {
    py::object folder = save_path / py::str(subset);
    if (!py::bool_(folder.attr("is_dir")())) continue;
    for (py::handle entry : folder.attr("glob")("*.pt"))
      if (!py::str(entry.attr("name")).attr("startswith")(".").cast<bool>()) return true;
  }
  return false;
}

// Refuses (ValueError naming it) a subset folder under `save_path` that is a link or no folder.
void require_subset_folder(py::handle save_path, const std::string& subset) {
  plixa::files::require_own_folder(save_path / py::str(subset),
                                   "the recorded " + subset + " samples are saved there, so save_path");
}

[[noreturn]] void bad_parameters(py::handle file, const std::string& what) {
  throw py::value_error("Parameters file " + py::str(file).cast<std::string>() + " " + what +
                        "; restore the file, or use another save_path.");
}

// The recording parameters in `file`: a JSON object with pipeline_kwargs (an object) and seed. The
// seed's type is checked where it is used: a given seed overrides it.
py::dict read_parameters(py::handle file) {
  py::object text;
  try {
    text = name("Path")(file).attr("read_text")(py::arg("encoding") = "utf-8");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_UnicodeDecodeError)) throw;  // an OSError names the file itself
    bad_parameters(file, "is not UTF-8 text");
  }
  py::object parsed;
  try {
    parsed = name("json").attr("loads")(text);
  } catch (py::error_already_set& e) {
    if (!e.matches(name("json").attr("JSONDecodeError"))) throw;
    py::object error = e.value();
    bad_parameters(file, "is not JSON (" + py::str(error.attr("msg")).cast<std::string>() + " at line " +
                             py::str(error.attr("lineno")).cast<std::string>() + ", column " +
                             py::str(error.attr("colno")).cast<std::string>() + ")");
  }
  if (!py::isinstance<py::dict>(parsed))
    bad_parameters(file, "holds a " + type_name(parsed) + " where an object with pipeline_kwargs and seed belongs");
  py::dict stored = py::reinterpret_borrow<py::dict>(parsed);
  for (const char* key : {"pipeline_kwargs", "seed"})
    if (!stored.contains(key)) bad_parameters(file, std::string("has no entry '") + key + "'");
  if (!py::isinstance<py::dict>(stored["pipeline_kwargs"]))
    bad_parameters(file, "holds pipeline_kwargs that are a " + type_name(stored["pipeline_kwargs"]) +
                             ", not an object");
  return stored;
}

void module_init(Call& c) {
  py::object self = c.self();
  py::object seed = c["seed"];
  if (!seed.is_none()) exact_int(seed, "seed");
  py::object pipeline_kwargs = c["pipeline_kwargs"];
  if (pipeline_kwargs.is_none()) pipeline_kwargs = py::dict();
  else if (!py::isinstance<py::dict>(pipeline_kwargs)) raise_type("pipeline_kwargs", "dict", pipeline_kwargs);

  py::object pipeline = c["pipeline"];
  self.attr("pipeline") = pipeline;
  self.attr("pipeline_kwargs") = pipeline_kwargs;
  self.attr("collection_helper") = name("InternalStateCollectionHelper")(pipeline);
  self.attr("caption_datamodule") = c["caption_datamodule"];
  py::object save_path = name("Path")(c["save_path"]);
  self.attr("save_path") = save_path;

  py::object parameters_file = save_path / py::str("parameters.json");
  bool has_parameters = py::bool_(parameters_file.attr("exists")());
  py::object stored;
  if (has_parameters && (seed.is_none() || holds_samples(save_path))) stored = read_parameters(parameters_file);
  // Trajectories of one folder are replayed with one set of pipeline settings: resuming a recording
  // with other settings would mix runs that the distiller cannot tell apart.
  if (stored && holds_samples(save_path)) {
    py::object json = name("json");
    py::object given = json.attr("loads")(json.attr("dumps")(pipeline_kwargs));
    py::object kept = stored[py::str("pipeline_kwargs")];
    if (!given.equal(kept))
      throw py::value_error("pipeline_kwargs " + py::repr(given).cast<std::string>() +
                            " differ from the pipeline_kwargs " + py::repr(kept).cast<std::string>() +
                            " under which the samples in " + py::str(save_path).cast<std::string>() +
                            " were recorded; use another save_path or the same pipeline_kwargs.");
  }
  if (seed.is_none()) {
    if (has_parameters) {
      seed = stored[py::str("seed")];
      if (!is_exact_int(seed))
        throw py::value_error("Seed must be an integer, but got " + py::str(seed).cast<std::string>() +
                              " from the parameters.json file (" + py::str(parameters_file).cast<std::string>() +
                              ").");
    } else {
      seed = random_seed(py::none());
    }
  }
  self.attr("seed") = seed;

  py::object master = seeded_generator(seed);
  py::dict loader_generators, seed_generators;
  for (const char* subset : kSubsets) loader_generators[subset] = seeded_generator(random_seed(master));
  for (const char* subset : kSubsets) seed_generators[subset] = seeded_generator(random_seed(master));
  self.attr("dataloader_generators") = loader_generators;
  self.attr("seed_making_generators") = seed_generators;

  py::tuple names = py::tuple(self.attr("prepare_distillation_dataset")());
  if (py::len(names) != 3) throw py::value_error("prepare_distillation_dataset must return three name lists.");
  py::object Dataset = name("DiffusionDistillationDataset");
  py::dict kwargs;
  kwargs["train_ds"] = Dataset(save_path / py::str("train"), names[0]);
  kwargs["val_ds"] = Dataset(save_path / py::str("val"), names[1]);
  kwargs["test_ds"] = Dataset(save_path / py::str("test"), names[2]);
  kwargs["collate_fn"] = Dataset.attr("collate_fn");
  kwargs["dataloader_args"] = py::dict();
  call_with(c.super().attr("__init__"), py::tuple(), kwargs);
}

void check_unlabelled_samples(py::handle self, py::handle save_path);

py::object prepare_all(Call& c) {
  py::object self = c.self();
  if (self.attr("pipeline").is_none() || self.attr("collection_helper").is_none())
    throw py::value_error("prepare_distillation_dataset() can only be called once.");
  py::object pipeline = self.attr("pipeline");
  py::object helper = self.attr("collection_helper");
  py::dict state;
  if (py::hasattr(pipeline, "_progress_bar_config"))
    for (auto entry : py::dict(pipeline.attr("_progress_bar_config"))) state[entry.first] = entry.second;

  // However recording ends, the denoiser gets its own forward back and the progress bar its settings:
  // a failed construction must not leave the teacher recording every later call.
  auto restore = [&] {
    call_with(pipeline.attr("set_progress_bar_config"), py::tuple(), state);
    helper.attr("disable")();
  };
  // Every caption loader is asked for before the first pipeline run: a caption data module without a
  // test set is refused while nothing is recorded, not after the train and val trajectories are.
  py::object captions = self.attr("caption_datamodule");
  py::object generators = self.attr("dataloader_generators");
  std::vector<py::object> loaders;
  for (const char* subset : kSubsets) {
    std::string method = std::string(subset) + "_dataloader";
    py::object loader = captions.attr(method.c_str())(py::arg("generator") = generators[py::str(subset)]);
    if (loader.is_none())
      throw py::value_error("The caption data module's " + method + "() gave None: recording needs captions for " +
                            "each of the train, val and test subsets.");
    loaders.push_back(loader);
  }
  py::object save_path = self.attr("save_path");
  for (const char* subset : kSubsets) require_subset_folder(save_path, subset);
  py::list names;
  helper.attr("enable")();
  try {
    pipeline.attr("set_progress_bar_config")(py::arg("disable") = true);
    save_path.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    if (!py::bool_((save_path / py::str("parameters.json")).attr("exists")()) && holds_samples(save_path))
      check_unlabelled_samples(self, save_path);
    py::dict parameters;
    parameters["pipeline_kwargs"] = self.attr("pipeline_kwargs");
    parameters["seed"] = self.attr("seed");
    write_parameters(save_path / py::str("parameters.json"), parameters);
    for (size_t i = 0; i < loaders.size(); ++i) names.append(self.attr("_prepare_one_dataset")(loaders[i], kSubsets[i]));
  } catch (...) {
    try {
      restore();
    } catch (py::error_already_set&) {
      // the recording's own error is the one worth reporting
    }
    throw;
  }
  restore();
  self.attr("collection_helper") = py::none();
  self.attr("pipeline") = py::none();
  return py::tuple(names);
}

py::object prepare_subset(Call& c) {
  py::object self = c.self();
  std::string subset = exact_str(c["subdir_name"], "subdir_name");
  require_subset_folder(self.attr("save_path"), subset);
  py::object folder = py::object(self.attr("save_path")) / py::str(subset);
  folder.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  py::list names;
  py::object batches = name("tqdm")(c["dataloader"], py::arg("desc") = "Prepare " + subset + " distillation dataset");
  py::object prepare = self.attr("_prepare_one_sample");
  for (py::handle batch : batches) {
    py::object first = batch[py::int_(0)];
    py::object captions = py::isinstance<py::str>(first) ? py::reinterpret_borrow<py::object>(batch) : first;
    for (py::handle caption : captions) {
      py::str filename(std::to_string(py::len(names)) + ".pt");
      prepare(filename, caption, subset);
      names.append(filename);
    }
  }
  return std::move(names);
}

// One pipeline run for `caption` from a generator seeded with `seed`, under the recording's
// pipeline_kwargs: the (inputs, outputs) the denoiser saw at its calls. The helper must be enabled.
py::tuple record_trajectory(py::handle self, py::handle caption, py::handle seed) {
  at::NoGradGuard no_grad;
  py::object helper = self.attr("collection_helper");
  helper.attr("new_sample")();
  py::dict kwargs;
  kwargs["generator"] = seeded_generator(seed);
  for (auto entry : py::dict(self.attr("pipeline_kwargs"))) {
    if (py::str(entry.first).equal(py::str("generator")))
      throw py::type_error("The pipeline got multiple values for keyword argument 'generator'.");
    kwargs[entry.first] = entry.second;
  }
  call_with(self.attr("pipeline"), py::make_tuple(caption), kwargs);
  return py::tuple(helper.attr("get_sample")());
}

// What a trajectory shows of the settings it was recorded with: the number of denoiser calls and
// the shapes of the latents.
std::string trajectory_shape(py::handle inputs, py::handle outputs) {
  at::Tensor in = tensor_arg(inputs, "inputs"), out = tensor_arg(outputs, "outputs");
  std::string calls = in.dim() > 0 ? std::to_string(in.size(0)) : std::string("no");
  return calls + " denoiser calls (inputs " + c10::str(in.sizes()) + ", outputs " + c10::str(out.sizes()) + ")";
}

// A sample file of the recording: a regular file. A link under a sample's name is not one: it is
// recorded anew, and the new file replaces the link.
bool is_recorded(py::handle file) {
  return py::bool_(file.attr("is_file")()) && !py::bool_(file.attr("is_symlink")());
}

// A folder that holds samples but no parameters.json (deleted, or lost in a copy) no longer says the
// settings its samples were recorded with, and resuming it under other pipeline_kwargs would put
// trajectories of other step counts into one dataset, which the distiller cannot tell apart. The
// samples show part of their settings themselves: the number of denoiser calls and the latents'
// shapes. The recording goes on only when all samples agree on them and a replay of one of them (its
// caption and seed) under this recording's pipeline_kwargs gives the same.
void check_unlabelled_samples(py::handle self, py::handle save_path) {
  std::string folder = py::str(save_path).cast<std::string>();
  py::object sorted = import("builtins", "sorted");
  py::object first_file;
  py::dict first;
  std::string first_shape;
  for (const char* subset : kSubsets) {
    py::object subset_folder = save_path / py::str(subset);
    if (!py::bool_(subset_folder.attr("is_dir")())) continue;
    for (py::handle file : sorted(subset_folder.attr("glob")("*.pt"))) {
      if (py::str(file.attr("name")).attr("startswith")(".").cast<bool>() || !is_recorded(file)) continue;
      py::dict record = load_sample(file, /*mmap=*/true);
      std::string shape = trajectory_shape(record["inputs"], record["outputs"]);
      if (!first_file) {
        first_file = py::reinterpret_borrow<py::object>(file);
        first = record;
        first_shape = shape;
      } else if (shape != first_shape) {
        throw py::value_error("The samples in " + folder + " were recorded with different settings (" +
                              py::str(first_file).cast<std::string>() + ": " + first_shape + ", " +
                              py::str(file).cast<std::string>() + ": " + shape +
                              ") and the folder has no parameters.json; record into another save_path.");
      }
    }
  }
  if (!first_file) return;
  py::tuple replay = record_trajectory(self, first["caption"], first["seed"]);
  std::string shape = trajectory_shape(replay[0], replay[1]);
  if (shape != first_shape)
    throw py::value_error("The samples in " + folder + " hold " + first_shape + " per trajectory, but pipeline_kwargs " +
                          py::repr(self.attr("pipeline_kwargs")).cast<std::string>() + " give " + shape +
                          "; the folder's parameters.json, which named the settings of its samples, is gone. Resume "
                          "with the pipeline_kwargs the samples were recorded with, or use another save_path.");
}

void prepare_sample(Call& c) {
  py::object self = c.self();
  std::string filename = exact_str(c["filename"], "filename");
  exact_str(c["caption"], "caption");
  std::string subset = exact_str(c["subdir_name"], "subdir_name");
  if (self.attr("pipeline").is_none() || self.attr("collection_helper").is_none())
  {
    py::set_error(import("builtins", "AssertionError"), "prepare_one_sample() can only be called once.");
    throw py::error_already_set();
  }
  py::object seed = random_seed(self.attr("seed_making_generators")[py::str(subset)]);
  // checked at every sample: a link put there while the recording runs is not written through either
  require_subset_folder(self.attr("save_path"), subset);
  py::object file = py::object(self.attr("save_path")) / py::str(subset) / py::str(filename);
  if (is_recorded(file)) return;
  py::tuple sample = record_trajectory(self, c["caption"], seed);
  py::dict record;
  record["caption"] = c["caption"];
  record["inputs"] = sample[0];
  record["outputs"] = sample[1];
  record["seed"] = seed;
  save_sample(file, record);
}

void build_module(py::module_& m) {
  ClassBuilder module(m, "DiffusionDistillationDataModule", {name("PlixaDataModule")}, py::object(),
                      "Teacher trajectories for distillation: runs `pipeline` once per train, val and test caption of "
                      "`caption_datamodule`, records the denoiser's latent inputs and outputs at every call into "
                      "save_path/<subset>/<k>.pt with parameters.json, resumes an existing folder (samples kept, same "
                      "seeds) and serves (captions, inputs, outputs, seeds) batches.");
  module.def("__init__",
             "(self, pipeline, caption_datamodule, save_path='distillation_data', seed=None, pipeline_kwargs=None)",
             "Records every caption's trajectory (skipping samples already in `save_path`) and serves them. `seed` "
             "None resumes the stored master seed, else draws one; `pipeline_kwargs` (None: none) go to every "
             "pipeline call and must match those of samples already recorded.",
             module_init);
  module.def("prepare_distillation_dataset", "(self)",
             "Records the three subsets once (the caption data module's three loaders are all asked for before "
             "anything is recorded); returns the (train, val, test) lists of sample file names.",
             prepare_all);
  module.def("_prepare_one_dataset", "(self, dataloader, subdir_name)",
             "Records the captions of `dataloader` into the subset folder; returns the sample file names in order.",
             prepare_subset);
  module.def("_prepare_one_sample", "(self, filename, caption, subdir_name)",
             "Draws the caption's seed and, unless the file exists, records one pipeline run into it.", prepare_sample);
  module.finish();
}

}  // namespace

PLIXA_MODULE(distill_sample_store, m) {
  m.doc() = "Recording, storing and serving teacher trajectories of a diffusion pipeline's denoiser for distillation.";
  self_module = new py::module_(m);
  m.attr("torch") = import("torch");
  m.attr("os") = import("os");
  m.attr("json") = import("json");
  m.attr("pickle") = import("pickle");
  m.attr("open") = import("builtins", "open");
  m.attr("int") = import("builtins", "int");
  m.attr("Path") = import("pathlib", "Path");
  m.attr("tqdm") = import("tqdm", "tqdm");
  m.attr("PlixaDataModule") = import("plixa.data", "PlixaDataModule");
  m.attr("get_denoiser_attr") =
      import("plixa_pro.algorithms.recovery.finetuners.diffusers.utils", "get_denoiser_attr");
  m.attr("get_latent_extractor_fn") =
      import("plixa_pro.algorithms.recovery.finetuners.diffusers.latent_arg_tools", "get_latent_extractor_fn");

  def_function(m, "_get_random_seed", "(generator=None)",
               "One seed drawn from `generator` (None: torch's global generator): an int from 0 to 4294967294.",
               [](Call& c) { return random_seed(c["generator"]); });
  def_function(m, "_save_sample", "(file, record)",
               "Writes a sample record with torch.save under a temporary name beside `file`, then moves it onto "
               "`file`.",
               [](Call& c) { save_sample(c["file"], c["record"]); });
  def_function(m, "_write_parameters", "(file, parameters)",
               "Writes `parameters` as JSON under a temporary name beside `file`, then moves it onto `file`.",
               [](Call& c) { write_parameters(c["file"], c["parameters"]); });
  def_function(m, "_load_sample", "(file)",
               "The record of a sample file, loaded with weights_only onto the CPU; ValueError naming the file when "
               "it is not a dict with caption (str), inputs, outputs (tensors) and seed (int).",
               [](Call& c) { return load_sample(c["file"]); });

  build_helper(m);
  build_dataset(m);
  build_module(m);
}
